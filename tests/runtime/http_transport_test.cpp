// What the transport does with a request beyond the exchange itself: a request with a body is
// never sent a second time when a kept-alive connection turns out to be dead, and every failure
// carries its kind beside its text.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>

#include "runtime/http_client.hpp"
#include "support/dropping_peer.hpp"
#include "support/mock_server.hpp"

using namespace quillora;

namespace {

// Run in a process of its own, made afresh for it (the "threadsafe" style runs the program again
// for this test alone): there, nothing has made a request before, whatever ran in this process.
TEST(HttpLibrary, IsLoadedByTheFirstRequestAndNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto loaded = [] {
          void* handle = ::dlopen(http::kNetworkLibrary, RTLD_LAZY | RTLD_NOLOAD);
          if (handle) ::dlclose(handle);
          return handle != nullptr;
        };
        if (loaded()) {
          std::fprintf(stderr, "the network library is part of the start of every program that links the core\n");
          std::_Exit(1);
        }
        quillora::testing::DroppingPeer peer(R"({"ok":true})");
        http::Request r;
        r.url = peer.url() + "/x";
        auto answer = http::send_blocking(r);
        if (!answer || answer->status != 200) {
          std::fprintf(stderr, "the request failed: %s\n", answer ? std::to_string(answer->status).c_str() : answer.error().c_str());
          std::_Exit(1);
        }
        if (!loaded()) {
          std::fprintf(stderr, "the network library is not loaded after the first request\n");
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpTransport, ARequestWithABodyIsSentOnceWhenAKeptConnectionDrops) {
  struct Case {
    std::string method;
    bool body;
    size_t sends;  // how often the peer reads the second request
  };
  const std::vector<Case> cases{
      {"POST", true, 1},
      {"PATCH", true, 1},
      {"PUT", true, 1},
      {"POST", false, 1},
      // An idempotent request without a body may go out again on a fresh connection.
      {"GET", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body" : ""));
    quillora::testing::DroppingPeer peer(R"({"ok":true})");
    for (const std::string& content : {std::string("first"), std::string("second")}) {
      http::Request r;
      r.method = c.method;
      r.url = peer.url() + "/x";
      if (c.body) r.body = content;
      auto answer = http::send_blocking(r);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
    }
    // The first request is answered and its connection kept; a second request on that connection
    // is read and dropped, and the client may send it once more only when that is harmless.
    auto bodies = peer.bodies();
    EXPECT_EQ(bodies.size(), 1 + c.sends);
    if (c.body) EXPECT_EQ(bodies.back(), "second");
  }
}

TEST(HttpTransport, ARequestOnAKeptConnectionIsSentOnceWhenTheConnectionDrops) {
  // Asked to, a request with a body takes the connection the last request left open; when the
  // peer drops that connection after reading the request, the request fails instead of going out
  // again on a new one.
  quillora::testing::DroppingPeer peer(R"({"ok":true})");
  std::vector<bool> answered;
  for (const std::string& content : {std::string("first"), std::string("second")}) {
    http::Request r;
    r.method = "POST";
    r.url = peer.url() + "/x";
    r.body = content;
    r.reuse_connection = true;
    auto answer = http::send_blocking(r);
    answered.push_back(answer.has_value() && answer->status == 200);
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, false}));
  EXPECT_EQ(peer.bodies(), (std::vector<std::string>{"first", "second"}));
}

TEST(HttpTransport, RequestsOnAKeptConnectionFollowOneAnotherOverIt) {
  quillora::testing::MockServer server;
  server.server().set_keep_alive_max_count(100);
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> seen;  // the peer's port of each request, and its body
  server.server().Post("/x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mutex);
    seen.emplace_back(req.remote_port, req.body);
    res.set_content("{}", "application/json");
  });
  std::string base = server.start();
  for (const std::string& content : {std::string("one"), std::string("two"), std::string(200'000, 'x')}) {
    http::Request r;
    r.method = "POST";
    r.url = base + "/x";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = content;
    r.reuse_connection = true;
    auto answer = http::send_blocking(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
  }
  std::lock_guard l(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, "one");
  EXPECT_EQ(seen[1].second, "two");
  EXPECT_EQ(seen[2].second, std::string(200'000, 'x'));
  EXPECT_EQ(seen[1].first, seen[0].first) << "a second connection was opened";
  EXPECT_EQ(seen[2].first, seen[0].first) << "a second connection was opened";
}

TEST(HttpTransport, FailuresCarryTheirKind) {
  quillora::testing::MockServer server;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock l(mutex);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  std::string base = server.start();
  struct Case {
    std::string name;
    http::Request request;
    bool cancel;
    ErrorKind kind;
    std::string text;
  };
  auto request = [&](std::string path) {
    http::Request r;
    r.url = path.starts_with("http") ? path : base + path;
    return r;
  };
  auto timed = request("/slow");
  timed.timeout = std::chrono::milliseconds(200);
  auto limited = request("/big");
  limited.max_body_bytes = 100;
  auto bad_header = request("/big");
  bad_header.headers = {{"X-Bad", "a\r\nb"}};
  std::vector<Case> cases{
      {"time bound", timed, false, ErrorKind::timed_out, "Request timed out"},
      {"cancelled", request("/slow"), true, ErrorKind::cancelled, "Request cancelled"},
      {"body limit", limited, false, ErrorKind::too_large, "response body larger than the limit of 100 bytes"},
      {"header", bad_header, false, ErrorKind::invalid, "Invalid request header `X-Bad`: the value contains CR, LF or NUL"},
      {"nobody listens", request("http://127.0.0.1:1/x"), false, ErrorKind::other, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    if (c.cancel) token.cancel();
    auto out = asio::co_spawn(Runtime::global().executor(), http::perform(c.request, token), asio::use_future).get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind) << out.error().text;
    if (!c.text.empty()) EXPECT_EQ(out.error().text, c.text);
  }
  {
    std::lock_guard l(mutex);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
