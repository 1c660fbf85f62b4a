#pragma once
// Handing values from the thread that produces them (the HTTP engine, a transport's reader, a
// finished task, a timer, a cancel) to the one coroutine that waits for them, in two shapes:
// - SetOnce<T>: one value. The first `set` wins and later ones are dropped, so several producers
//   can race to end one wait (an answer, its time-out, a cancel, a closed connection) without a
//   lock of their own.
// - Handoff<T>: any number of values from any number of producers, taken one at a time in the
//   order they were handed over.
// A value handed over before the wait starts is kept, and the wait then takes it at once without
// suspending. A coroutine that waits is resumed, never inside the hand-over itself (which may run
// under its producer's locks):
// - from a thread of its own executor: on that thread, once the producer's handler has returned
//   (a continuation, which wakes no other thread), so such a producer returns or suspends soon
//   after handing over, as an ending task, a timer's handler or an answered exchange do;
// - from inside resume_here() on a thread of no executor, when it waits on the runtime's pool: on
//   that thread, once resume_here's function has returned;
// - from any other thread: posted to its executor.
//
// The wait is an ordinary asynchronous operation: a coroutine racing it against a timer with `||`
// (or cancelled otherwise) resumes with no value, and a value handed over later is kept. Whoever
// shares one and does not race it promises that something hands a value over eventually (an
// answer, a deadline, a close).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"

namespace quillora {

namespace handoff_detail {

// A coroutine parked on a hand-off, with the work it holds on its executor while it waits.
class Parked {
 public:
  Parked() = default;
  template <typename Handler>
  explicit Parked(Handler handler)
      : ex_(asio::get_associated_executor(handler)),
        work_(asio::prefer(ex_, asio::execution::outstanding_work.tracked)),
        resume_(std::move(handler)) {}
  explicit operator bool() const { return static_cast<bool>(resume_); }
  // Resumes it (see the top of this file): `got` tells whether a value is there (else its wait was
  // cancelled). Called once the hand-off's lock is released: the coroutine may free the hand-off
  // as soon as it goes on.
  void resume(bool got) &&;

 private:
  asio::any_io_executor ex_;
  asio::any_io_executor work_;
  std::move_only_function<void(bool)> resume_;
};

// The waiting side of a hand-off: the lock over the owner's values, and one coroutine at a time
// parked until one is there.
class Waiting {
 public:
  mutable std::mutex mutex;

  // Runs `store` under `mutex` (it stores a value, or returns false when it keeps none), then
  // resumes the coroutine parked meanwhile, if any, once `mutex` is released. What `store` returns.
  template <typename Store>
  bool hand_over(Store store) {
    Parked waiter;
    {
      std::lock_guard l(mutex);
      if (!store()) return false;
      waiter = std::move(parked_);
    }
    std::move(waiter).resume(true);
    return true;
  }

  // Whether a coroutine is parked now.
  bool waiting() const {
    std::lock_guard l(mutex);
    return static_cast<bool>(parked_);
  }

  // Once `ready()` holds (at once when it does already, without suspending): what `take()` gives.
  // Both run under `mutex`. None when the waiting coroutine was cancelled first.
  template <typename Ready, typename Take>
  auto take_when(Ready ready, Take take) -> Task<std::optional<decltype(take())>> {
    {
      std::lock_guard l(mutex);
      if (ready()) co_return take();
    }
    if (!co_await until(ready)) co_return std::nullopt;
    std::lock_guard l(mutex);
    co_return take();
  }

 private:
  // Suspends until `ready()` (read under `mutex`) holds; true then, false when the wait was
  // cancelled first.
  template <typename Ready>
  Task<bool> until(Ready ready) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, ready](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Parked parked(std::move(handler));
          std::unique_lock l(mutex);
          if (ready()) {  // handed over since the caller looked
            l.unlock();
            std::move(parked).resume(true);
            return;
          }
          const uint64_t ticket = ++tickets_;
          // Installed before the coroutine is parked, under the lock: a cancel waits for the park.
          if (slot.is_connected()) slot.template emplace<Cancel>(this, ticket);
          parked_ = std::move(parked);
          parked_ticket_ = ticket;
        },
        asio::use_awaitable);
  }

  struct Cancel {
    Waiting* waiting;
    uint64_t ticket;
    void operator()(asio::cancellation_type_t type) {
      if (type != asio::cancellation_type::none) waiting->cancel(ticket);
    }
  };
  void cancel(uint64_t ticket) {
    Parked parked;
    {
      std::lock_guard l(mutex);
      if (!parked_ || parked_ticket_ != ticket) return;  // resumed already
      parked = std::move(parked_);
    }
    std::move(parked).resume(false);
  }

  Parked parked_;
  uint64_t parked_ticket_ = 0;
  uint64_t tickets_ = 0;
};

// The scope of resume_here on this thread.
class HereScope {
 public:
  HereScope();
  ~HereScope();  // when closing it threw: posts what is still kept
  HereScope(const HereScope&) = delete;
  HereScope& operator=(const HereScope&) = delete;
  // Leaves the scope, then resumes what it kept, in order.
  void close();
  // Keeps `resume` for the scope open on this thread when `ex` is the runtime's pool; false (and
  // `resume` untouched) otherwise.
  static bool keep(const asio::any_io_executor& ex, std::move_only_function<void()>& resume);

 private:
  HereScope* outer_;
  bool open_ = true;
  std::vector<std::move_only_function<void()>> kept_;
};

}  // namespace handoff_detail

// For a thread of no executor that has nothing else to do until the coroutines it hands values to
// suspend again (a transport's reader, between two reads): runs `hand_over`, and a coroutine of
// the runtime's pool that it resumes goes on on this thread once `hand_over` has returned, until
// it suspends again, instead of waking a thread of the pool for it. Other coroutines, and what
// the resumed ones hand over in turn, are resumed as from any other thread.
template <typename F>
void resume_here(F&& hand_over) {
  handoff_detail::HereScope scope;
  std::forward<F>(hand_over)();
  scope.close();
}

template <typename T>
class Handoff {  // neither copied nor moved: a waiter points at it
 public:
  // From any thread; never waits.
  void send(T value) {
    waiting_.hand_over([&] {
      values_.push_back(std::move(value));
      return true;
    });
  }

  // Whether a coroutine waits for a value now.
  bool waiting() const { return waiting_.waiting(); }

  // The oldest value not taken yet: at once when there is one, else once one is handed over. No
  // value when the waiting coroutine was cancelled first. One waiter at a time.
  Task<std::optional<T>> receive() {
    return waiting_.take_when([this] { return next_ < values_.size(); },
                              [this] {
                                T out = std::move(values_[next_++]);
                                if (next_ == values_.size()) {
                                  values_.clear();
                                  next_ = 0;
                                }
                                return out;
                              });
  }

 private:
  handoff_detail::Waiting waiting_;
  std::vector<T> values_;
  size_t next_ = 0;
};

template <typename T>
class SetOnce {  // neither copied nor moved: a waiter points at it
 public:
  // True for the call that set it; false (and `value` dropped) when it was already set.
  bool set(T value) {
    return waiting_.hand_over([&] {
      if (done_) return false;
      done_ = true;
      value_.emplace(std::move(value));
      return true;
    });
  }

  bool is_set() const {
    std::lock_guard l(waiting_.mutex);
    return done_;
  }

  // Whether a coroutine waits for the value now.
  bool waiting() const { return waiting_.waiting(); }

  // Resumes once the value is set (at once if it already is) and moves it out; one waiter, once.
  // No value when the waiting coroutine was cancelled first.
  Task<std::optional<T>> wait() {
    return waiting_.take_when([this] { return value_.has_value(); },
                              [this] {
                                T out = std::move(*value_);
                                value_.reset();
                                return out;
                              });
  }

 private:
  handoff_detail::Waiting waiting_;
  bool done_ = false;
  std::optional<T> value_;
};

// A one-shot wake-up: SetOnce without a value.
class OnceSignal {
 public:
  // Thread-safe; fires after the first are dropped.
  bool fire() { return once_.set(std::monostate{}); }
  bool fired() const { return once_.is_set(); }
  // True once fired; false if the waiting coroutine itself was cancelled first.
  Task<bool> wait() { co_return (co_await once_.wait()).has_value(); }

 private:
  SetOnce<std::monostate> once_;
};

}  // namespace quillora
