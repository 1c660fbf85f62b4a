#pragma once
// A value that is set once, from any thread, and awaited by one coroutine: the hand-off between a
// thread or callback that produces an outcome (the HTTP engine, a transport's reader, a finished
// task) and the coroutine waiting for it. The first `set` wins and later ones are dropped, so
// several producers can race to end one wait (an answer, its time-out, a cancel, a closed
// connection) without a lock of their own; a value set before the wait starts is kept.
//
// The wait is an ordinary asynchronous operation: a coroutine racing it against a timer with `||`
// (or cancelled otherwise) resumes with no value. Whoever shares a SetOnce and does not race it
// promises that something sets it eventually (an answer, a deadline, a close).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace quillora {

template <typename T>
class SetOnce {
 public:
  explicit SetOnce(asio::any_io_executor ex) : wake_(std::move(ex), 1) {}
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // True for the call that set it; false (and `value` dropped) when it was already set.
  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      value_.emplace(std::move(value));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Resumes once the value is set (at once if it already is) and moves it out; one waiter, once.
  // No value when the waiting coroutine was cancelled first.
  Task<std::optional<T>> wait() {
    boost::system::error_code ec;
    co_await wake_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    co_return out;
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// A one-shot wake-up: SetOnce without a value.
class OnceSignal {
 public:
  explicit OnceSignal(asio::any_io_executor ex) : once_(std::move(ex)) {}
  // Thread-safe; fires after the first are dropped.
  bool fire() { return once_.set(std::monostate{}); }
  bool fired() const { return once_.is_set(); }
  // True once fired; false if the waiting coroutine itself was cancelled first.
  Task<bool> wait() { co_return (co_await once_.wait()).has_value(); }

 private:
  SetOnce<std::monostate> once_;
};

}  // namespace quillora
