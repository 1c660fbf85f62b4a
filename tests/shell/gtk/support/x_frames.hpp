#pragma once
// The first frame a program's top-level window shows on the X display, read back from the
// display itself (not from the web view), so that what is drawn natively counts too.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display; its header stays out of the tests' own names

namespace quillora::testing::e2e {

// The WM_WINDOW_ROLE of a top-level window ("" when none) and its _NET_WM_PID (-1 when none).
std::string window_role(_XDisplay* dpy, unsigned long window);
int window_pid(_XDisplay* dpy, unsigned long window);

struct Frame {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // rows from the top, 3 bytes a pixel
  // Pixels within `tolerance` of the colour in the box of `half` pixels around the centre.
  int count_near_centre(unsigned char r, unsigned char g, unsigned char b, int half, int tolerance) const;
  bool save_png(const std::filesystem::path& file) const;
  // False while every pixel is still black (nothing drawn yet).
  bool drawn() const;
};

// Watches the display from its construction on: once a top-level window of process `pid` with
// the role `role` maps, waits for its first drawing and returns the window's picture then.
// Nothing when the process ended, or the window did not map and draw before `timeout` ran out.
// What the whole screen of `display` shows now; nothing when it cannot be read.
std::optional<Frame> screen_picture(const std::string& display);

class FirstFrameWatcher {
 public:
  explicit FirstFrameWatcher(const std::string& display);
  ~FirstFrameWatcher();
  FirstFrameWatcher(const FirstFrameWatcher&) = delete;
  FirstFrameWatcher& operator=(const FirstFrameWatcher&) = delete;
  bool ok() const;
  // With `from_the_map`, the frame the display shows at the map itself (the window's background,
  // black where it has none) is the first frame.
  std::optional<Frame> first_frame(int pid, const std::string& role, std::chrono::milliseconds timeout,
                                   bool from_the_map = false);
  // Once a top-level window of process `pid` with the role `role` maps, gives each of its frames
  // (the one at the map first) to `look` until it answers true: how many frames it was given, the
  // last included. Nothing when the process ended, or `timeout` ran out first.
  std::optional<int> watch_frames(int pid, const std::string& role, const std::function<bool(const Frame&)>& look,
                                  std::chrono::milliseconds timeout);

 private:
  friend std::optional<Frame> screen_picture(const std::string& display);
  struct Impl;
  Impl* impl_;
};

}  // namespace quillora::testing::e2e
