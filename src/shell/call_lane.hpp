#pragma once
// The route of a window's page calls away from the window thread. The window thread only receives
// a call and later hands its reply over; everything in between (reading the call's text, the
// command's own work, writing its answer) runs on one lane thread, one call after the other in the
// order the page sent them, so a long answer never holds the windows. Plugin calls ("plugin:…")
// touch windows and dialogs: the lane hands each to the window thread, and waits until it has been
// dispatched there before it takes the next call, so that every call still starts after the ones
// before it, as it would on the window thread itself.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"

namespace quillora::shell {

// One thread that runs the jobs given to it one at a time, in order.
class SerialLane {
 public:
  SerialLane();
  // Runs the jobs already given, then ends the thread.
  ~SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  void post(std::function<void()> job);
  // Whether the calling thread is the lane's own.
  bool on_lane() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class PageCallLane {
 public:
  // Queues `fn` on the window thread.
  using PostToWindow = std::function<void(std::function<void()>)>;
  // Builds the call from what the page sent (on the lane); nothing when it is refused.
  using MakeCall = std::function<std::optional<commands::Call>()>;

  // `plugins` runs on the window thread; `table` is the commands' table.
  PageCallLane(PostToWindow to_window, commands::PluginHandler plugins,
               const commands::CommandTable& table = commands::command_table());

  // Routes one call of a page (from the window thread): `make` runs on the lane, then the call
  // takes the page's route (commands::route_page_call). Every call made is answered exactly once.
  void route(MakeCall make);

 private:
  void run(commands::Call& call);
  PostToWindow to_window_;
  commands::PluginHandler plugins_;
  const commands::CommandTable& table_;
  SerialLane lane_;
};

}  // namespace quillora::shell
