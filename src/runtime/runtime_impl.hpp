/*
 * Moves a function onto the blocking pool while the calling coroutine is suspended, then posts the
 * completion to that coroutine's own executor, so that it does not continue on a blocking thread.
 */
#pragma once
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <optional>

namespace quillora {

template <typename F>
auto Runtime::offload(F fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ex, fn = std::move(fn)](auto handler) mutable {
          asio::post(blocking_, [ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
            fn();
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
  } else {
    // Lives in the coroutine frame, which stays suspended until the handler runs, so the job can
    // write through the reference. The optional spares R a default constructor.
    std::optional<R> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ex, &out, fn = std::move(fn)](auto handler) mutable {
          asio::post(blocking_, [ex, &out, fn = std::move(fn), handler = std::move(handler)]() mutable {
            out.emplace(fn());
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace quillora
