/*
 * read() and write() suspend in acquire() until their hold is counted, then wrap it in a Guard
 * whose end calls release(). That counts the next waiters in before resuming them, so no newcomer
 * can slip in between. The mutex covers the queue and both counts, never a suspension. The lock
 * must outlive its guards, which keep a plain pointer to it.
 */
#pragma once
// A fair asynchronous read-write lock for coroutines: waiters are served in arrival order, so a
// waiting writer holds back readers that come after it; readers next to each other in the queue
// share the lock. Waiting suspends the coroutine, never a thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"

namespace quillora {

class AsyncRwLock {
 public:
  // Releases its hold on destruction; movable.
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool write) : lock_(lock), write_(write) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), write_(o.write_) {}
    // Gives up the hold this guard already has before taking the other's; the self-check keeps
    // self-assignment from dropping it.
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
        write_ = o.write_;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Clearing the pointer first makes a second call, or the destructor afterwards, do nothing.
    void unlock() {
      if (auto* l = std::exchange(lock_, nullptr)) l->release(write_);
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool write_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<Guard> read() {
    co_await acquire(false);
    co_return Guard(this, false);
  }
  Task<Guard> write() {
    co_await acquire(true);
    co_return Guard(this, true);
  }

  // For tests and diagnostics.
  size_t waiting() const {
    std::lock_guard l(mutex_);
    return queue_.size();
  }

 private:
  struct Waiter {
    bool write;
    std::move_only_function<void()> resume;
  };

  Task<void> acquire(bool write) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, write](auto handler) {
          // Posting the handler keeps the waiter from running inside the release() that wakes it.
          auto resume = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
          std::unique_lock l(mutex_);
          // A reader queues behind a waiting writer even while only readers hold the lock;
          // otherwise steady readers could starve that writer.
          bool free_now = queue_.empty() && !writer_ && (write ? readers_ == 0 : true);
          if (free_now) {
            if (write) writer_ = true;
            else ++readers_;
            l.unlock();
            resume();
            return;
          }
          queue_.push_back({write, std::move(resume)});
        },
        asio::use_awaitable);
  }

  void release(bool write) {
    std::vector<std::move_only_function<void()>> wake;
    {
      std::lock_guard l(mutex_);
      if (write) writer_ = false;
      else --readers_;
      // With R R W R queued and a writer leaving, two readers are counted in and W stops the loop;
      // the last R waits until W has released.
      while (!queue_.empty() && !writer_) {
        Waiter& w = queue_.front();
        if (w.write) {
          if (readers_ != 0) break;
          writer_ = true;
        } else {
          ++readers_;
        }
        wake.push_back(std::move(w.resume));
        queue_.pop_front();
        if (writer_) break;
      }
    }
    for (auto& r : wake) r();
  }

  mutable std::mutex mutex_;
  std::deque<Waiter> queue_;
  size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace quillora
