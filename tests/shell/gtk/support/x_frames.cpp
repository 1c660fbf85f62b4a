/*
 * Reads windows off an X display through Xlib and hands them out as tightly packed RGB frames. A
 * watcher opens its own connection, listens for windows mapping under the root, picks the one
 * whose pid and role match, and follows its damage reports. After each report it grabs the window
 * and passes the picture to a callback, which decides when to stop. The constructor must run
 * before the watched program maps its window, and ok() must be true before watching, since the
 * loop uses the connection unchecked.
 */
#include "support/x_frames.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cstdlib>

namespace quillora::testing::e2e {

// The box is half-open and clipped to the frame, so it spans 2 * half pixels a side, not 2 * half
// + 1: width 10 with half 2 covers columns 3 to 6.
int Frame::count_near_centre(unsigned char r, unsigned char g, unsigned char b, int half, int tolerance) const {
  int hits = 0;
  for (int y = std::max(0, height / 2 - half); y < std::min(height, height / 2 + half); ++y)
    for (int x = std::max(0, width / 2 - half); x < std::min(width, width / 2 + half); ++x) {
      const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance)
        ++hits;
    }
  return hits;
}

bool Frame::drawn() const {
  return std::any_of(rgb.begin(), rgb.end(), [](unsigned char c) { return c != 0; });
}

bool Frame::save_png(const std::filesystem::path& file) const {
  if (rgb.empty()) return false;
  std::filesystem::create_directories(file.parent_path());
  // The pixbuf borrows the bytes of rgb rather than copying them, hence no destroy function; rgb
  // must stay unchanged until the unref. The row stride is width * 3 because rows carry no
  // padding.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                           nullptr, nullptr);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
  if (error) g_error_free(error);
  g_object_unref(pb);
  return ok;
}

std::string window_role(_XDisplay* dpy, unsigned long w) {
  Atom role = XInternAtom(dpy, "WM_WINDOW_ROLE", False);
  XTextProperty prop{};
  std::string out;
  if (XGetTextProperty(dpy, w, &prop, role) && prop.value) {
    out.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    XFree(prop.value);
  }
  return out;
}

int window_pid(_XDisplay* dpy, unsigned long w) {
  Atom pid = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int out = -1;
  // Xlib returns format 32 items as longs, even where a long has 64 bits, so the value is read
  // through unsigned long and then narrowed.
  if (XGetWindowProperty(dpy, w, pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success && data &&
      n == 1 && format == 32)
    out = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return out;
}

struct FirstFrameWatcher::Impl {
  ::Display* dpy = nullptr;
  // First event number of the damage extension, assigned by the server; added to XDamageNotify to
  // recognise its events.
  int damage_event = 0;

  std::string role_of(Window w) { return window_role(dpy, w); }
  int pid_of(Window w) { return window_pid(dpy, w); }
  std::optional<Frame> grab(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) return std::nullopt;
    XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    Frame f;
    f.width = a.width;
    f.height = a.height;
    f.rgb.resize(static_cast<size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        // Expects red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x336699 becomes 51,
        // 102, 153.
        unsigned long p = XGetPixel(img, x, y);
        unsigned char* o = &f.rgb[(static_cast<size_t>(y) * a.width + x) * 3];
        o[0] = (p >> 16) & 0xff;
        o[1] = (p >> 8) & 0xff;
        o[2] = p & 0xff;
      }
    XDestroyImage(img);
    return f;
  }
};

std::optional<Frame> screen_picture(const std::string& display) {
  FirstFrameWatcher::Impl impl;
  impl.dpy = XOpenDisplay(display.c_str());
  if (!impl.dpy) return std::nullopt;
  auto frame = impl.grab(DefaultRootWindow(impl.dpy));
  XCloseDisplay(impl.dpy);
  return frame;
}

FirstFrameWatcher::FirstFrameWatcher(const std::string& display) : impl_(new Impl) {
  impl_->dpy = XOpenDisplay(display.c_str());
  // A window may be gone by the time its map event is read: such errors are not fatal here.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  if (!impl_->dpy) return;
  int error_base = 0;
  if (!XDamageQueryExtension(impl_->dpy, &impl_->damage_event, &error_base)) {
    XCloseDisplay(impl_->dpy);
    impl_->dpy = nullptr;
    return;
  }
  XSelectInput(impl_->dpy, DefaultRootWindow(impl_->dpy), SubstructureNotifyMask);
  // Waits until the server has handled the event selection, so a program started after
  // construction cannot map its window unnoticed.
  XSync(impl_->dpy, False);
}

FirstFrameWatcher::~FirstFrameWatcher() {
  if (impl_->dpy) XCloseDisplay(impl_->dpy);
  delete impl_;
}

bool FirstFrameWatcher::ok() const { return impl_->dpy != nullptr; }

namespace {
bool process_runs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  // The state letter stands two places after the last ')'. Searching from the end matters because
  // the name may hold one too: in "42 (a) b) S" the last is at 8 and the state at 10. A missing
  // process gives empty text, hence false.
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}
}  // namespace

std::optional<int> FirstFrameWatcher::watch_frames(int pid, const std::string& role,
                                                  const std::function<bool(const Frame&)>& look,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Window window = 0;
  int frames = 0;
  for (;;) {
    while (XPending(impl_->dpy) > 0) {
      XEvent ev;
      XNextEvent(impl_->dpy, &ev);
      // Once a window is chosen, later maps are ignored, even with the same pid and role.
      if (!window && ev.type == MapNotify && impl_->pid_of(ev.xmap.window) == pid &&
          impl_->role_of(ev.xmap.window) == role) {
        window = ev.xmap.window;
        XDamageCreate(impl_->dpy, window, XDamageReportNonEmpty);
        XSync(impl_->dpy, False);
      } else if (window && ev.type == impl_->damage_event + XDamageNotify &&
                 reinterpret_cast<XDamageNotifyEvent*>(&ev)->drawable == window) {
        // NonEmpty reports come only when the damage goes from empty to non-empty, so it must be
        // emptied to hear of the next drawing. Doing that before the grab means anything drawn in
        // between raises a new report instead of being lost.
        XDamageSubtract(impl_->dpy, reinterpret_cast<XDamageNotifyEvent*>(&ev)->damage, None, None);
        auto frame = impl_->grab(window);
        // A failed grab is not counted, and the watch goes on.
        if (!frame) continue;
        ++frames;
        if (look(*frame)) return frames;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A program that has ended maps nothing more (its zombie counts as ended).
    if (!process_runs(pid)) return std::nullopt;
    // Sleeps until the server sends something, but at most 100 ms, so that the end of the process
    // is noticed long before a distant deadline.
    pollfd p{ConnectionNumber(impl_->dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

std::optional<Frame> FirstFrameWatcher::first_frame(int pid, const std::string& role,
                                                    std::chrono::milliseconds timeout, bool from_the_map) {
  // The map itself is reported as damage while nothing is drawn yet where the window has no
  // background of its own: unless asked for the map's frame, the first frame is the first one with
  // anything drawn in it.
  std::optional<Frame> first;
  // Refusing a black frame keeps the watch running under the same deadline. The accepted frame is
  // copied because the one passed in lives only for the call.
  auto seen = watch_frames(pid, role, [&](const Frame& f) {
    if (!from_the_map && !f.drawn()) return false;
    first = f;
    return true;
  }, timeout);
  return seen ? first : std::nullopt;
}

}  // namespace quillora::testing::e2e
