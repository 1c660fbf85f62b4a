#pragma once
// Running work on the window thread: GTK and WebKit objects are touched there only.
#include <functional>
#include <future>
#include <thread>

namespace quillora::shell::gtk {

// Marks the calling thread as the window thread (once, before the loop starts).
void set_window_thread();
bool on_window_thread();
// Queues `fn` on the window loop; returns at once.
void post_to_window_thread(std::function<void()> fn);

// Runs `fn` on the window thread and waits for its value; runs it in place when already there.
template <typename F>
auto run_on_window_thread(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_window_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_window_thread([task] { (*task)(); });
  return result.get();
}

}  // namespace quillora::shell::gtk
