/*
 * Pairs a value with a mutex: lock() gives access in place while the Guard lives, get() and set()
 * lock for one copy or move.
 */
#pragma once
// A value behind its own mutex.
#include <mutex>

namespace quillora {

template <typename T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::mutex& m, T& v) : lock_(m), v_(v) {}
    T& operator*() { return v_; }
    T* operator->() { return &v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& v_;
  };
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  // The mutex is not recursive: a thread holding a Guard must not lock again.
  Guard lock() { return Guard(mutex_, value_); }
  T get() {
    std::lock_guard l(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard l(mutex_);
    value_ = std::move(v);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace quillora
