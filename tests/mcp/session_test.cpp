// The session over a transport that only records what goes out: what a request's waiter leaves
// behind when its coroutine is cancelled while it waits.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/session.hpp"
#include "mcp_support.hpp"

using namespace quillora;
using namespace quillora::mcp;
using namespace boost::asio::experimental::awaitable_operators;
using quillora::testing::run_task;

namespace {

// Keeps the order of what it sends and answers nothing by itself: the test answers through the
// callbacks it was given.
class SilentTransport : public Transport {
 public:
  Callbacks callbacks;
  std::atomic<int> requests{0};

  Task<Status> start(Callbacks cb) override {
    callbacks = std::move(cb);
    co_return Status{};
  }
  Task<Outcome<void>> send(Json) override { co_return Outcome<void>{}; }
  std::function<void()> start_request(Json, int64_t, std::function<void(Error)>) override {
    ++requests;
    return {};
  }
  Task<void> close() override { co_return; }
  void abort() override {}
  bool keeps_order() const override { return true; }
};

Json answer(int64_t id) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}}; }

}  // namespace

// A waiter whose coroutine is cancelled (here: it loses a race against a timer) takes every one of
// its requests out of the session's table, which points into its frame: the answers, the deadlines
// and the close that come afterwards find none of them (a fault here is a use after free under the
// sanitizer).
TEST(McpSession, AWaiterCancelledWhileItsRequestsAreOutLeavesNoneBehind) {
  for (size_t methods : {1u, 3u}) {
    for (bool timed : {false, true}) {
      auto transport = std::make_unique<SilentTransport>();
      auto* silent = transport.get();
      auto session = Session::create(Runtime::global().executor(), std::move(transport));
      ASSERT_TRUE(run_task(session->start()));
      RequestOptions options;
      if (timed) options.timeout = std::chrono::milliseconds(60);
      auto winner = run_task([&]() -> Task<size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto raced = co_await (session->requests(std::vector<std::string>(methods, "tools/list"), options) ||
                               timer.async_wait(asio::use_awaitable));
        co_return raced.index();
      }());
      EXPECT_EQ(winner, 1u) << methods << " requests";
      EXPECT_EQ(silent->requests.load(), static_cast<int>(methods));
      for (size_t id = 0; id < methods; ++id) silent->callbacks.on_message(answer(static_cast<int64_t>(id)));
      if (timed) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past every deadline
      session->abort();
      // The session still answers a request of its own after all that.
      EXPECT_FALSE(run_task(session->request("ping", std::nullopt)));
    }
  }
}
