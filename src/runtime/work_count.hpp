#pragma once
// A count of pieces of work started and not yet ended, and a wait for none to be left (the answers
// a line protocol still owes, the events still on their way to a service).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quillora {

class WorkCount {
 public:
  void begin() {
    std::lock_guard l(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard l(mutex_);
    if (--count_ == 0) none_left_.notify_all();
  }
  void wait() {
    std::unique_lock l(mutex_);
    none_left_.wait(l, [this] { return count_ == 0; });
  }
  // False when work is still going on after `bound`.
  bool wait_for(std::chrono::milliseconds bound) {
    std::unique_lock l(mutex_);
    return none_left_.wait_for(l, bound, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  size_t count_ = 0;
};

}  // namespace quillora
