#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "logging/utf8.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json.hpp"
#include "logging/redaction.hpp"
#include "runtime/settings.hpp"
#include "runtime/set_once.hpp"
#include "runtime/time_text.hpp"
#include "runtime/set_once.hpp"
#include "support/mock_server.hpp"

using namespace quillora;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
template <typename T>
T run(Task<T> task) {
  return asio::co_spawn(Runtime::global().executor(), std::move(task), asio::use_future).get();
}
}  // namespace

TEST(Cancellation, ClonesShareOneStateAndCancelWakesWaiters) {
  CancellationToken token;
  CancellationToken clone = token;
  int callbacks = 0;
  clone.on_cancel([&] { ++callbacks; });
  std::thread other([token] { token.cancel(); });
  other.join();
  token.cancel();  // twice is harmless
  EXPECT_TRUE(clone.is_cancelled());
  EXPECT_EQ(callbacks, 1);
  clone.on_cancel([&] { ++callbacks; });  // already cancelled: runs at once
  EXPECT_EQ(callbacks, 2);

  CancellationToken later;
  std::thread canceller([later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.cancel();
  });
  run([later]() -> Task<void> { co_await later.cancelled(); }());
  canceller.join();
  EXPECT_TRUE(later.is_cancelled());
}

// A wake-up fired by another thread just before, or just as, the coroutine starts to wait is
// never lost; a coroutine cancelled while it waits resumes with false.
TEST(OnceSignal, FiresFromAnyThreadAtAnyMomentAreKept) {
  for (int round = 0; round < 2000; ++round) {
    CancellationToken token;
    std::thread canceller([token] { token.cancel(); });
    auto done = asio::co_spawn(Runtime::global().executor(), token.cancelled(), asio::use_future);
    canceller.join();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
  }
  EXPECT_TRUE(run([]() -> Task<bool> {
    OnceSignal signal;
    signal.fire();
    signal.fire();  // a second fire is dropped
    co_return co_await signal.wait();
  }()));
  auto outcome = run([]() -> Task<std::variant<bool, std::monostate>> {
    auto ex = co_await asio::this_coro::executor;
    OnceSignal never;
    asio::steady_timer timer(ex, std::chrono::milliseconds(10));
    co_return co_await (never.wait() || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(outcome.index(), 1u);
}

// Producers on other threads race to end one wait: exactly one value arrives, whatever the order
// of the sets and of the wait; a value set before the wait is kept.
TEST(SetOnce, FirstSetWinsAcrossThreadsAndEarlySetsAreKept) {
  for (int round = 0; round < 500; ++round) {
    auto once = std::make_shared<SetOnce<int>>();
    std::vector<std::thread> setters;
    std::atomic<int> winners{0};
    for (int i = 1; i <= 3; ++i)
      setters.emplace_back([once, i, &winners] { winners += once->set(i) ? 1 : 0; });
    auto got = run([once]() -> Task<std::optional<int>> { co_return co_await once->wait(); }());
    for (auto& t : setters) t.join();
    ASSERT_TRUE(got.has_value()) << "round " << round;
    EXPECT_GE(*got, 1);
    EXPECT_LE(*got, 3);
    EXPECT_EQ(winners.load(), 1);
    EXPECT_FALSE(once->set(9));
  }
  // Raced against a timer, an unset wait loses and resumes without a value.
  auto raced = run([]() -> Task<std::variant<std::optional<std::string>, std::monostate>> {
    auto ex = co_await asio::this_coro::executor;
    SetOnce<std::string> never;
    asio::steady_timer timer(ex, std::chrono::milliseconds(10));
    co_return co_await (never.wait() || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(raced.index(), 1u);
}

namespace {

// An io_context served by threads of its own, beside the runtime's pool.
struct ThreadedContext {
  explicit ThreadedContext(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~ThreadedContext() {
    work.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

struct WentOnAt {
  std::optional<int> value;
  std::thread::id thread;
  bool setter_had_returned = false;  // the setter's own code after the hand-over had run
  bool on_runtime_pool = false;
  bool on_lane = false;
};

}  // namespace

// A waiter already parked goes on on the thread that hands the value over when that thread may run
// it and is free (a thread of its own executor once the setter's handler has returned; a thread
// inside resume_here once its function has returned, for the runtime's pool), and on a thread of
// its own executor otherwise, never on the setter's.
TEST(Handoff, AParkedWaiterGoesOnWhereTheHandOverAllows) {
  ThreadedContext pool(4);
  ThreadedContext lane(1);
  enum class Where { pool, lane, runtime };
  enum class From { thread_of_its_executor, other_thread, resume_here };
  struct Case {
    const char* name;
    Where waits_on;
    From handed_from;
    bool on_setter_thread;
  };
  const Case cases[] = {
      {"from a thread of its executor", Where::pool, From::thread_of_its_executor, true},
      {"from another thread, to a lane", Where::lane, From::other_thread, false},
      {"from another thread, to the runtime's pool", Where::runtime, From::other_thread, false},
      {"inside resume_here, to the runtime's pool", Where::runtime, From::resume_here, true},
      {"inside resume_here, to a lane", Where::lane, From::resume_here, false},
  };
  for (const auto& c : cases) {
    asio::any_io_executor ex = c.waits_on == Where::pool   ? asio::any_io_executor(pool.io.get_executor())
                               : c.waits_on == Where::lane ? asio::any_io_executor(lane.io.get_executor())
                                                           : Runtime::global().executor();
    for (int round = 0; round < 20; ++round) {
      SetOnce<int> once;
      std::atomic<bool> returned{false};
      std::atomic<std::thread::id> setter;
      std::promise<WentOnAt> went_on;
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            auto value = co_await once.wait();
            went_on.set_value({value, std::this_thread::get_id(), returned.load(),
                               Runtime::current() == &Runtime::global(),
                               lane.io.get_executor().running_in_this_thread()});
          },
          asio::detached);
      while (!once.waiting()) std::this_thread::yield();
      auto hand_over = [&] {
        setter = std::this_thread::get_id();
        once.set(round);
        returned = true;
      };
      if (c.handed_from == From::thread_of_its_executor) {
        asio::post(ex, hand_over);
      } else {
        std::thread([&] {
          if (c.handed_from == From::resume_here) resume_here(hand_over);
          else hand_over();
        }).join();
      }
      auto seen = went_on.get_future().get();
      ASSERT_EQ(seen.value, round) << c.name;
      if (c.on_setter_thread) {
        EXPECT_EQ(seen.thread, setter.load()) << c.name << ", round " << round;
        EXPECT_TRUE(seen.setter_had_returned) << c.name << ", round " << round;
      } else {
        EXPECT_NE(seen.thread, setter.load()) << c.name;
        EXPECT_EQ(seen.on_lane, c.waits_on == Where::lane) << c.name;
        EXPECT_EQ(seen.on_runtime_pool, c.waits_on == Where::runtime) << c.name;
      }
    }
  }
}

// A value handed over before the wait is taken at once: the waiter does not suspend (a handler
// posted to its one thread just before has not run when the wait returns).
TEST(Handoff, AValueThereAlreadyIsTakenWithoutSuspending) {
  ThreadedContext lane(1);
  SetOnce<int> once;
  Handoff<int> values;
  once.set(7);
  values.send(8);
  values.send(9);
  auto seen = asio::co_spawn(
                  lane.io,
                  [&]() -> Task<std::tuple<std::optional<int>, std::optional<int>, std::optional<int>, bool>> {
                    bool other_ran = false;
                    asio::post(lane.io, [&] { other_ran = true; });
                    auto a = co_await once.wait();
                    auto b = co_await values.receive();
                    auto c = co_await values.receive();
                    co_return std::tuple{a, b, c, other_ran};
                  },
                  asio::use_future)
                  .get();
  EXPECT_EQ(std::get<0>(seen), 7);
  EXPECT_EQ(std::get<1>(seen), 8);
  EXPECT_EQ(std::get<2>(seen), 9);
  EXPECT_FALSE(std::get<3>(seen)) << "the waits suspended";
  EXPECT_FALSE(once.set(1));
}

// A wait cancelled first (raced against a timer) resumes without a value; what is handed over
// afterwards is kept for the next wait.
TEST(Handoff, ACancelledWaitLeavesLaterValuesForTheNextOne) {
  SetOnce<int> once;
  Handoff<int> values;
  auto raced = run([&]() -> Task<std::pair<size_t, size_t>> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer a(ex, std::chrono::milliseconds(10)), b(ex, std::chrono::milliseconds(10));
    auto first = co_await (once.wait() || a.async_wait(asio::use_awaitable));
    auto second = co_await (values.receive() || b.async_wait(asio::use_awaitable));
    co_return std::pair{first.index(), second.index()};
  }());
  EXPECT_EQ(raced, (std::pair<size_t, size_t>{1, 1}));
  EXPECT_FALSE(once.waiting());
  EXPECT_FALSE(values.waiting());
  std::thread([&] {
    EXPECT_TRUE(once.set(3));
    values.send(4);
  }).join();
  EXPECT_EQ(run(once.wait()), 3);
  EXPECT_EQ(run(values.receive()), 4);
}

// Values from several threads, some before the receiver starts: each arrives once, and each
// producer's in the order it handed them over.
TEST(Handoff, ValuesOfManyProducersArriveOnceInTheirOrder) {
  constexpr int kProducers = 4, kEach = 2000;
  Handoff<std::pair<int, int>> values;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&values, p] {
      for (int i = 0; i < kEach; ++i) values.send({p, i});
    });
  auto next = run([&]() -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto v = co_await values.receive();
      if (!v || v->second != next[static_cast<size_t>(v->first)]) co_return next;  // out of order, or lost
      ++next[static_cast<size_t>(v->first)];
    }
    co_return next;
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

// The set-once value may live in the waiter's own frame: once the waiter can go on, `set` touches
// it no more, so the frame may end at once (a fault here is a use after free under the sanitizer).
TEST(Handoff, TheValueMayDieWithTheWaiterRightAfterTheHandOver) {
  for (int round = 0; round < 2000; ++round) {
    std::thread setter;
    int got = run([&setter, round]() -> Task<int> {
      auto once = std::make_unique<SetOnce<int>>();
      setter = std::thread([&once = *once, round] { once.set(round); });
      co_return (co_await once->wait()).value_or(-1);
    }());
    setter.join();
    ASSERT_EQ(got, round);
  }
}

namespace {
Outcome<int> parse_positive(int v) {
  if (v < 0) return fail(ErrorKind::invalid, "negative");
  if (v == 0) return fail("zero");
  return v;
}
Result<int> doubled(int v) {
  QT_TRY(int x, parse_positive(v));  // an Outcome passed on as a plain text
  return 2 * x;
}
Task<Outcome<int>> co_doubled(int v) {
  QT_CO_TRY(int x, parse_positive(v));
  QT_CO_TRY_VOID(Status{});
  co_return 2 * x;
}
}  // namespace

// An error's kind travels beside its unchanged text and converts away where only text is kept.
TEST(ErrorKinds, TravelBesideTheTextAndConvertToPlainResults) {
  EXPECT_EQ(doubled(4), 8);
  EXPECT_EQ(doubled(-1).error(), "negative");
  EXPECT_EQ(run(co_doubled(3)), 6);
  auto bad = run(co_doubled(-1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::invalid));
  EXPECT_EQ(bad.error().text, "negative");
  auto zero = run(co_doubled(0));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is(ErrorKind::other));
  EXPECT_EQ(plain(std::move(zero)).error(), "zero");
}

// A peer's text about an exchange comes back without any secret the exchange carried, in any of
// the forms a peer writes it (as sent, percent-encoded in either case), overlapping or repeated.
TEST(SecretSet, RedactsEveryFormOfEverySecret) {
  SecretSet secrets{"sk-ant-0123456789", "a/b+c=d e&f", "short"};
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"key sk-ant-0123456789 twice sk-ant-0123456789", "key [redacted] twice [redacted]"},
           {"?key=a%2Fb%2Bc%3Dd%20e%26f&x", "?key=[redacted]&x"},
           {"lower a%2fb%2bc%3dd%20e%26f", "lower [redacted]"},
           {"raw a/b+c=d e&f.", "raw [redacted]."},
           {"short stays: short", "short stays: short"},  // below the minimum length
           {"sk-ant-0123456789sk-ant-0123456789", "[redacted][redacted]"},
           {"", ""},
       })
    EXPECT_EQ(secrets.redact(c.in), c.out) << c.in;
  SecretSet longer{"sk-ant-0123"}, both;
  both.add_all(longer);
  both.add_all(secrets);  // the longer secret wins where one contains the other
  EXPECT_EQ(both.redact("sk-ant-0123456789"), "[redacted]");
  EXPECT_TRUE(SecretSet{}.empty());
}

TEST(HttpClient, ReadsStatusHeadersAndLossyBody) {
  quillora::testing::MockServer server;
  server.server().Get("/bytes", [](const httplib::Request& r, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Echo", r.get_header_value("X-In"));
    res.set_content(std::string("ok\xff!", 4), "text/plain");
  });
  std::string base = server.start();
  http::Request req;
  req.url = base + "/bytes";
  req.headers = {{"X-In", "hello"}};
  auto resp = run(http::send(req));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->reason, "Not Found");
  EXPECT_EQ(resp->header("x-echo"), "hello");
  EXPECT_EQ(resp->body, "ok\xEF\xBF\xBD!");

  auto refused = http::send_blocking({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST(HttpClient, CancellationEndsARequestAtOnce) {
  quillora::testing::MockServer server;
  std::atomic<bool> release{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  std::string base = server.start();

  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto resp = run(http::send({.url = base + "/slow"}, token));
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), "Request cancelled");
  EXPECT_LT(took, std::chrono::seconds(2));

  // Losing a race against a timer aborts the transfer too.
  auto raced = run([base]() -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // A named request: g++ 12 destroys a braced temporary inside an operand of || twice.
    http::Request slow{.url = base + "/slow"};
    auto r = co_await (http::send(std::move(slow)) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  release = true;
}

TEST(Settings, OnlyHttpsOrLoopbackHttpReplaceTheBuiltInAddress) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (auto c : {Case{"https://gateway.example.org", true}, Case{"http://127.0.0.1:8080", true},
                 Case{"http://localhost:1", true}, Case{"http://[::1]:9", true}, Case{"http://127.9.9.9", true},
                 Case{"http://10.0.0.1", false}, Case{"http://localhost.evil.org", false},
                 Case{"http://127.0.0.1.evil.org", false}, Case{"ftp://127.0.0.1", false}, Case{"https://", false},
                 Case{"http://user@127.0.0.1", true}, Case{"http://127.0.0.1@evil.org", false}}) {
    EXPECT_EQ(settings::is_acceptable_url(c.url), c.ok) << c.url;
  }
  setenv("QUILLORA_UPDATE_URL", "http://192.168.1.1", 1);
  EXPECT_EQ(settings::url_setting("QUILLORA_UPDATE_URL", "https://built.in"), "https://built.in");
  setenv("QUILLORA_UPDATE_URL", "http://127.0.0.1:5/", 1);
  EXPECT_EQ(settings::url_setting("QUILLORA_UPDATE_URL", "https://built.in"), "http://127.0.0.1:5");
  unsetenv("QUILLORA_UPDATE_URL");
}

TEST(TimeText, FormsAndTheNeverRepeatingClock) {
  auto t = timetext::Clock::time_point(std::chrono::milliseconds(1748766600123));
  EXPECT_EQ(timetext::rfc3339_utc(t), "2025-06-01T08:30:00+00:00");
  EXPECT_EQ(timetext::rfc3339_utc_fraction(t), "2025-06-01T08:30:00.123+00:00");
  EXPECT_EQ(timetext::rfc3339_utc_fraction(timetext::Clock::time_point(std::chrono::seconds(1748766600))),
            "2025-06-01T08:30:00+00:00");
  EXPECT_EQ(timetext::database_utc(t), "2025-06-01 08:30:00");
  int64_t prev = timetext::unique_millis();
  for (int i = 0; i < 10000; ++i) {
    int64_t next = timetext::unique_millis();
    ASSERT_GT(next, prev);
    prev = next;
  }
  EXPECT_EQ(lossy_utf8("a\xc3(b"), "a\xEF\xBF\xBD(b");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a lone surrogate
  EXPECT_EQ(dump_json(Json("x\xff")), "\"x\xEF\xBF\xBD\"");
}

// The page's decoder (TextDecoder) replaces each maximal ill-formed piece with one U+FFFD and reads
// the byte that cut it afresh; the native decoding of text that is not UTF-8 must give the same.
TEST(Utf8, DecodesAsThePagesDecoderDoes) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3(b", "a" + R + "(b"},                    // a two-byte sequence cut by an ASCII byte
      {"\xE2\x82", R},                                 // cut by the end: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},  // a cut emoji, then a whole one
      {"\xED\xA0\x80", R + R + R},                     // a surrogate: no valid piece
      {"\xC0\xAF", R + R},                             // overlong
      {"\xE0\x80\xAF", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},             // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"\x80\xBF", R + R},                             // stray continuation bytes
      {"caf\xE9 cr\xE8me", "caf" + R + " cr" + R + "me"},  // Latin-1 text
      {"\xEF\xBB\xBF" "bom\xFF", "\xEF\xBB\xBF" "bom" + R},  // the mark stays (the caller drops it)
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_replacing(c.bytes), c.text) << c.bytes;
}
