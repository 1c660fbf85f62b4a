#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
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
    OnceSignal signal(co_await asio::this_coro::executor);
    signal.fire();
    signal.fire();  // a second fire is dropped
    co_return co_await signal.wait();
  }()));
  auto outcome = run([]() -> Task<std::variant<bool, std::monostate>> {
    auto ex = co_await asio::this_coro::executor;
    OnceSignal never(ex);
    asio::steady_timer timer(ex, std::chrono::milliseconds(10));
    co_return co_await (never.wait() || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(outcome.index(), 1u);
}

// Producers on other threads race to end one wait: exactly one value arrives, whatever the order
// of the sets and of the wait; a value set before the wait is kept.
TEST(SetOnce, FirstSetWinsAcrossThreadsAndEarlySetsAreKept) {
  for (int round = 0; round < 500; ++round) {
    auto once = std::make_shared<SetOnce<int>>(Runtime::global().executor());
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
    SetOnce<std::string> never(ex);
    asio::steady_timer timer(ex, std::chrono::milliseconds(10));
    co_return co_await (never.wait() || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(raced.index(), 1u);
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
