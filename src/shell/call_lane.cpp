#include "shell/call_lane.hpp"

#include <future>

namespace quillora::shell {

SerialLane::SerialLane() : thread_([this] { run(); }) {}

SerialLane::~SerialLane() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialLane::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void SerialLane::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

PageCallLane::PageCallLane(PostToWindow to_window, commands::PluginHandler plugins,
                           const commands::CommandTable& table)
    : to_window_(std::move(to_window)), plugins_(std::move(plugins)), table_(table) {}

void PageCallLane::route(MakeCall make) {
  lane_.post([this, make = std::move(make)] {
    auto call = make();
    if (call) run(*call);
  });
}

void PageCallLane::run(commands::Call& call) {
  if (!call.command.starts_with("plugin:")) {
    commands::route_page_call(call, {}, table_);
    return;
  }
  // The plugin call is dispatched on the window thread; the lane goes on once it has started there.
  auto owned = std::make_shared<commands::Call>(std::move(call));
  auto dispatched = std::make_shared<std::promise<void>>();
  auto started = dispatched->get_future();
  // Only the posted job holds the promise: a job dropped unrun breaks it, and the wait ends.
  to_window_([this, owned, dispatched = std::move(dispatched)] {
    commands::route_page_call(*owned, plugins_, table_);
    dispatched->set_value();
  });
  started.wait();
}

}  // namespace quillora::shell
