#pragma once
// A one-shot wake-up for a coroutine that any thread may fire, before or after the coroutine
// starts waiting: a fire that comes first is kept, so it can never be lost between a check and
// the wait that follows it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace quillora {

class WakeSignal {
 public:
  explicit WakeSignal(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  // Thread-safe; fires after the first are dropped.
  void fire() { channel_.try_send(boost::system::error_code{}); }

  // Resumes once fired: true. False if the waiting coroutine itself was cancelled first.
  Task<bool> wait() {
    boost::system::error_code ec;
    co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace quillora
