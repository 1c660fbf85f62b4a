/*
 * These tests drive the analytics sender from the shape of an event's JSON to its delivery over
 * HTTP and its failure lines in the log. Those that deliver over HTTP start a local peer, point
 * QUILLORA_ANALYTICS_URL at it and then send. A send reports no result to its caller, so outcomes
 * are read from what the peer recorded or from captured log lines. The peer must be listening and
 * the variable set before an event is sent, and both have to last until the outcome has been seen.
 * Peer handlers run on other threads, which is why records are shared through locks and waits.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "analytics/analytics.hpp"
#include "logging/log.hpp"
#include "support/dropping_peer.hpp"
#include "support/mock_server.hpp"
#include "support/test_helpers.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using namespace quillora::commands;

using quillora::testing::EnvVar;
using quillora::testing::LogCapture;
using quillora::testing::Received;

TEST(Analytics, PlatformFacts) {
  EXPECT_EQ(analytics::locale_tag("de_DE.UTF-8"), "de-DE");
  EXPECT_EQ(analytics::locale_tag("C"), "en-US");
  EXPECT_EQ(analytics::locale_tag("POSIX"), "en-US");
  EXPECT_EQ(analytics::locale_tag(""), "en-US");
  EXPECT_EQ(analytics::locale_tag("fr_CA:en"), "fr-CA");
  EXPECT_EQ(analytics::kernel_version("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(analytics::kernel_version("5.15.133.1-microsoft-standard"), "5.15.133");
  EXPECT_EQ(analytics::kernel_version("6.8"), "unknown");
}

TEST(Analytics, EventBodyHasTheFixedKeyOrderAndExtraLoginProperties) {
  // The caller passes its own "arch" on purpose, to show below that the added login properties win
  // over a caller's value of the same name.
  Json e = analytics::build_event("user_logged_in", Json{{"method", "email"}, {"arch", "mine"}});
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // The keys were collected by iterating, so this checks their order as well as their presence;
  // sorting them by name would put "eventName" first and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "sessionId", "eventName", "systemProps", "props"}));
  std::vector<std::string> sys;
  for (auto it = e["systemProps"].begin(); it != e["systemProps"].end(); ++it) sys.push_back(it.key());
  EXPECT_EQ(sys, (std::vector<std::string>{"locale", "osName", "osVersion", "isDebug", "appVersion", "sdkVersion",
                                           "environment", "backendUrl", "arch", "buildMode"}));
  EXPECT_EQ(e["systemProps"]["isDebug"], false);
  EXPECT_EQ(e["systemProps"]["osName"], "linux");
  EXPECT_EQ(e["systemProps"]["sdkVersion"], "quillora-tallisen@0.7.0");
  EXPECT_EQ(e["props"]["method"], "email");
  EXPECT_EQ(e["props"]["arch"], e["systemProps"]["arch"]);
  EXPECT_EQ(e["props"]["build_mode"], "release");
  EXPECT_EQ(e["props"]["backend_url"], e["systemProps"]["backendUrl"]);
  // The fraction of a second may be absent or have exactly 3, 6 or 9 digits, and UTC is written as
  // +00:00, not Z.
  EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  std::string sid = e["sessionId"];
  EXPECT_EQ(sid.size(), 18u);
  // A second event built in the same process carries the same session id.
  EXPECT_EQ(analytics::build_event("x", std::nullopt)["sessionId"], sid);

  // The event name is compared with its case: a capital U is enough to get no login properties, so
  // the caller's "arch" passes through unchanged.
  Json other = analytics::build_event("User_logged_in", Json{{"arch", "mine"}});
  EXPECT_EQ(other["props"], Json({{"arch", "mine"}}));
  EXPECT_EQ(analytics::build_event("x", std::nullopt)["props"], Json::object());
}

TEST(Analytics, CommandAnswersAtOnceAndThePeerGetsBodyAndHeaders) {
  quillora::testing::TestApp t;
  quillora::testing::MockServer server;
  Received got;
  std::mutex gate;
  gate.lock();  // the peer holds its answer until the command has answered
  server.server().Post("/api/v0/events", [&](const httplib::Request& r, httplib::Response& res) {
    got.add(r);
    // The request is recorded before this lock blocks, so the test can see it arrive while the
    // answer is still held back.
    std::lock_guard l(gate);
    res.status = 200;
  });
  EnvVar url("QUILLORA_ANALYTICS_URL", server.start());
  EnvVar key("QUILLORA_ANALYTICS_APP_KEY", "K-ZZ-7305318842");
  LogCapture logs;

  // The gate is still locked here, so a command that waited for the peer's answer could not
  // return.
  auto answer = t.call("track_analytics_event", Json{{"eventName", "message_sent"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  ASSERT_TRUE(got.wait_for(1));
  gate.unlock();
  auto& [headers, body] = got.requests[0];
  EXPECT_EQ(headers.find("App-Key")->second, "K-ZZ-7305318842");
  EXPECT_EQ(headers.find("Content-Type")->second, "application/json");
  Json parsed = Json::parse(body);
  EXPECT_EQ(parsed["eventName"], "message_sent");
  EXPECT_EQ(parsed["props"], Json::object());
  for (auto& l : logs.lines) EXPECT_EQ(l.find("K-ZZ-7305318842"), std::string::npos) << l;

  // Properties of the wrong type are refused in the command's own answer, which names the field,
  // unlike a delivery failure, which reaches only the log.
  auto bad = t.call("track_analytics_event", Json{{"eventName", "x"}, {"properties", "nope"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("`properties`"), std::string::npos);
}

TEST(Analytics, FailingAndUnreachablePeersOnlyCostALogLine) {
  quillora::testing::MockServer server;
  server.server().Post("/api/v0/events", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  LogCapture logs;
  {
    EnvVar url("QUILLORA_ANALYTICS_URL", server.start());
    // The wait for the log line stays inside this scope, so the variable is still set whenever the
    // background send reads it.
    analytics::send_analytics_event("failing_event");
    EXPECT_TRUE(logs.wait_for("⚠️ Analytics event failed: 500 Internal Server Error"));
  }
  {
    // Nothing normally listens on port 1, so the connection itself fails and there is no HTTP
    // status to report; that takes the other log message, which names the event.
    EnvVar url("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1");
    analytics::send_analytics_event("lost_event");
    EXPECT_TRUE(logs.wait_for("Analytics error for 'lost_event': Failed to send event: "));
  }
}

TEST(Analytics, TheEndOfTheProcessWaitsForTheEventsOnTheirWay) {
  // The process ends right after an event was handed over: the wait ends when the peer has
  // answered it, not before, and is bounded when the peer keeps it.
  quillora::testing::MockServer server;
  Received got;
  std::mutex gate;
  gate.lock();
  server.server().Post("/api/v0/events", [&](const httplib::Request& r, httplib::Response& res) {
    got.add(r);
    std::lock_guard l(gate);
    res.status = 200;
  });
  EnvVar url("QUILLORA_ANALYTICS_URL", server.start());

  analytics::send_analytics_event("last_event");
  EXPECT_FALSE(analytics::wait_for_events(std::chrono::milliseconds(200)));  // held by the peer
  // The result is kept and asserted only after the unlock, because an assertion that left the test
  // here would leave the peer's handler blocked on the gate.
  const bool arrived = got.wait_for(1);
  gate.unlock();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(analytics::wait_for_events(std::chrono::seconds(30)));
}

TEST(Analytics, EventsOfATaskOnTheRuntimeLeaveWhileTheTaskStillWaits) {
  // A worker of the runtime hands its events over once its handler returns: a task that sends and
  // then waits has its events posted during the wait, not at its end.
  quillora::testing::MockServer server;
  Received got;
  server.server().Post("/api/v0/events", [&](const httplib::Request& r, httplib::Response& res) {
    got.add(r);
    res.status = 200;
  });
  EnvVar url("QUILLORA_ANALYTICS_URL", server.start());
  auto& io = Runtime::global().io();
  // The minute only has to outlast the arrival of both events; the cancel below ends it early.
  asio::steady_timer hold(io, std::chrono::minutes(1));
  std::promise<void> ended;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        analytics::send_analytics_event("first_event");
        analytics::send_analytics_event("second_event");
        boost::system::error_code ec;
        // The cancel arrives as an error code in ec instead of an exception, so the task ends
        // normally.
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      },
      [&](std::exception_ptr) { ended.set_value(); });
  EXPECT_TRUE(got.wait_for(2));
  asio::post(io, [&] { hold.cancel(); });
  // The task and its completion handler use hold and ended by reference, so the test must not
  // return before the task has ended.
  ended.get_future().wait();
  std::lock_guard l(got.m);
  // A multiset ignores the order of arrival but still counts duplicates, so an event posted twice
  // would fail the comparison.
  std::multiset<std::string> names;
  for (const auto& [headers, body] : got.requests) names.insert(Json::parse(body)["eventName"].get<std::string>());
  EXPECT_EQ(names, (std::multiset<std::string>{"first_event", "second_event"}));
}

namespace {
// Runs the posting coroutine itself on the runtime and blocks until it has finished, so the next
// event starts only after the previous one is done. The blocking also keeps name alive for the
// coroutine. Call it from a test thread, since on a runtime thread it would hold up a worker.
void post_and_wait(const std::string& name) {
  asio::co_spawn(Runtime::global().executor(), analytics::post_event(name, std::nullopt), asio::use_future).get();
}
}  // namespace

TEST(Analytics, EventsFollowOneAnotherOverOneConnection) {
  quillora::testing::MockServer server;
  // The limit is far above the three events sent, so the peer does not close the connection
  // between them by count.
  server.server().set_keep_alive_max_count(100);
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> seen;  // the peer's port of each event, and its name
  server.server().Post("/api/v0/events", [&](const httplib::Request& r, httplib::Response& res) {
    std::lock_guard l(mutex);
    seen.emplace_back(r.remote_port, Json::parse(r.body)["eventName"].get<std::string>());
    res.status = 200;
  });
  EnvVar url("QUILLORA_ANALYTICS_URL", server.start());
  LogCapture logs;
  for (const char* name : {"first_event", "second_event", "third_event"}) post_and_wait(name);
  std::lock_guard l(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, "first_event");
  EXPECT_EQ(seen[1].second, "second_event");
  EXPECT_EQ(seen[2].second, "third_event");
  // A new connection would come from another local port, so equal ports mean the first connection
  // was used again.
  EXPECT_EQ(seen[1].first, seen[0].first) << "a connection was opened for the second event";
  EXPECT_EQ(seen[2].first, seen[0].first) << "a connection was opened for the third event";
  for (auto& line : logs.lines) EXPECT_EQ(line.find("Analytics error"), std::string::npos) << line;
}

TEST(Analytics, AnEventWhoseKeptConnectionDropsIsLostNotSentTwice) {
  // The service keeps the first event's connection open, then reads the second event on it and
  // closes it without an answer, as one whose keep-alive time ran out just then would.
  quillora::testing::DroppingPeer peer("{}");
  EnvVar url("QUILLORA_ANALYTICS_URL", peer.url());
  LogCapture logs;
  post_and_wait("first_event");
  post_and_wait("second_event");
  EXPECT_TRUE(logs.wait_for("Analytics error for 'second_event': Failed to send event: "));
  std::vector<std::string> names;
  for (const auto& body : peer.bodies()) names.push_back(Json::parse(body)["eventName"].get<std::string>());
  // A retry of the unanswered event would appear here as a third entry, "second_event" once more.
  EXPECT_EQ(names, (std::vector<std::string>{"first_event", "second_event"}));
}

// A loopback socket that listens and answers nothing by itself; -1 when it cannot be made.
static int loopback_listener(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the kernel choose a free one; getsockname
  // below reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The checks run in order and stop at the first failure, so bind never sees a bad descriptor. On
  // failure an opened socket is closed and port keeps its old value.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(Analytics, SilentPeerIsBoundedByTheTimeOut) {
  // A listener that accepts and never answers: the event gives up after its bound instead of piling up.
  int port = 0;
  // The test never calls accept: the kernel completes the handshake from the listen backlog, so
  // connecting succeeds and only the missing answer can end the event.
  int fd = loopback_listener(port);
  ASSERT_GE(fd, 0);
  LogCapture logs;
  EnvVar url("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:" + std::to_string(port));
  analytics::send_analytics_event("silent_event");
  EXPECT_TRUE(logs.wait_for("Analytics error for 'silent_event': Failed to send event: Request timed out",
                            std::chrono::seconds(30)));
  close(fd);
}

TEST(Analytics, AServiceThatEchoesItsKeyOrAddressSecretsGetsThemIntoNoLogLine) {
  // The service answers with a reason phrase of its own that carries the app key and the password
  // of the address it was reached at, as a misconfigured proxy may.
  const std::string key = "appkey-7f3c9e21b8d4";
  const std::string password = "pw-addr-5a8e1c";
  int port = 0;
  int fd = loopback_listener(port);
  ASSERT_GE(fd, 0);
  // A hand-written peer gives full control over the reason phrase. It serves a single connection
  // and then ends.
  std::thread peer([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    // The whole request: its head, then as many body bytes as it announced.
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch m;
        std::regex cl("Content-Length: *([0-9]+)", std::regex::icase);
        size_t body = std::regex_search(got, m, cl) ? std::stoul(m[1]) : 0;
        // With the blank line found at offset 200 and a length of 50, reading stops at 254 bytes.
        // Closing with unread bytes could reset the connection and lose the answer. A missing
        // length counts as 0.
        if (got.size() >= end + 4 + body) break;
      }
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::string answer = "HTTP/1.1 503 Refused " + key + " for user:" + password +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  LogCapture logs;
  {
    EnvVar app_key("QUILLORA_ANALYTICS_APP_KEY", key);
    EnvVar url("QUILLORA_ANALYTICS_URL", "http://user:" + password + "@127.0.0.1:" + std::to_string(port));
    analytics::send_analytics_event("echoing_event");
    // The expected text stops at the status, because the rest of the peer's reason phrase holds
    // the very strings that must stay out of the log.
    EXPECT_TRUE(logs.wait_for("⚠️ Analytics event failed: 503", std::chrono::seconds(180)));
  }
  // The thread uses fd and the strings by reference, so it is joined before the socket is closed
  // and the test ends.
  peer.join();
  close(fd);
  for (const auto& line : logs.lines) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}
