#include <gtest/gtest.h>

#include <thread>

#include "oauth/callback_server.hpp"
#include "oauth/pkce.hpp"
#include "support/loopback.hpp"
#include "support/mock_server.hpp"

using namespace quillora;
using namespace quillora::oauth;
using quillora::testing::HeldPort;
using quillora::testing::MockServer;
using quillora::testing::raw_get;

namespace {
constexpr const char* kState = "st4te";

// Waits (bounded) until the server has stopped.
bool stopped(const CodeSlot& slot) {
  for (int i = 0; i < 500 && !slot.stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return slot.stopped;
}

CallbackServer start(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto s = start_callback_server(kState, {{0}, limit});
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}
}  // namespace

TEST(QueryString, PairsInOrderUndecoded) {
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(parse_query_string("a=b=c&&x&=v&k=&code=4%2F0"),
            (Pairs{{"a", "b"}, {"", "v"}, {"k", ""}, {"code", "4%2F0"}}));
  EXPECT_EQ(parse_query_string(""), Pairs{});
  EXPECT_EQ(parse_query_string("code=1&code=2"), (Pairs{{"code", "1"}, {"code", "2"}}));
}

TEST(QueryString, PercentDecoding) {
  EXPECT_EQ(percent_decode("4%2F0Ab"), "4/0Ab");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%e2%82%AC"), "\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("50%"), "50%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(Pkce, PairShapeAndTheKnownVector) {
  auto a = generate_pkce_pair();
  auto b = generate_pkce_pair();
  EXPECT_EQ(a.verifier.size(), 128u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(a.challenge.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CallbackServer, BindsTheFirstPortNobodyHolds) {
  // Held by others: a plain listening socket, a server that shares its port with whoever asks
  // (SO_REUSEPORT, as many servers set it), and an earlier callback server still waiting.
  HeldPort plain;
  MockServer sharing;
  sharing.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  std::string sharing_url = sharing.start();
  int shared = std::stoi(sharing_url.substr(sharing_url.rfind(':') + 1));
  ASSERT_TRUE(plain.held());
  auto first = start_callback_server(kState, {{plain.port(), shared, 0}, std::chrono::seconds(20)});
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(first->port, 0);
  EXPECT_NE(first->port, plain.port());
  EXPECT_NE(first->port, shared);
  auto second = start_callback_server(kState, {{first->port, shared, 0}, std::chrono::seconds(20)});
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->port, first->port);
  EXPECT_NE(second->port, shared);
  // Each redirect reaches the server it was meant for.
  for (auto* srv : {&*first, &*second}) {
    EXPECT_EQ(raw_get(srv->port, std::string("/?code=c&state=") + kState).body, SUCCESS_PAGE_HTML);
    EXPECT_TRUE(stopped(*srv->slot));
    EXPECT_EQ(srv->slot->code.get(), "c");
  }

  auto waiting = start();
  auto none = start_callback_server(kState, {{plain.port(), shared, waiting.port}, std::chrono::seconds(1)});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Failed to start callback server on any port: Some(")) << none.error();
  EXPECT_TRUE(none.error().ends_with(")")) << none.error();
  EXPECT_EQ(raw_get(waiting.port, std::string("/?code=w&state=") + kState).body, SUCCESS_PAGE_HTML);
  EXPECT_EQ(waiting.slot->code.get(), "w");
}

TEST(CallbackServer, RedirectsAndTheirAnswers) {
  enum Page { Success, Error, None };
  struct Case {
    std::string target;
    Page page;
    std::optional<std::string> code;
  } cases[] = {
      {"/?code=4%2F0Ab&scope=email", Success, "4/0Ab"},
      {"/?code=a+b", Success, "a+b"},
      {"/?code=%E2%82%AC", Success, "\xE2\x82\xAC"},
      {"/?code=%FF", Success, "%FF"},
      {"/?code=50%", Success, "50%"},
      {"/?code=", Success, ""},
      {"/?code=x=y", Success, "x"},
      {"/cb?code=z", Success, "z"},
      {"/?error=x&code=y", Success, "y"},
      {"/?error=access_denied", Error, std::nullopt},
      {"/?error=access_denied&error_description=User%20denied", Error, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = start();
    auto a = raw_get(s.port, c.target + "&state=" + kState);
    EXPECT_EQ(a.status, 200);
    std::string head = a.head + "\r\n";
    EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << a.head;
    EXPECT_EQ(head.find("Content-Type:"), head.rfind("Content-Type:")) << a.head;  // the only one
    EXPECT_EQ(a.body, c.page == Success ? SUCCESS_PAGE_HTML : ERROR_PAGE_HTML);
    ASSERT_TRUE(stopped(*s.slot));
    EXPECT_EQ(s.slot->code.get(), c.code);
  }
}

TEST(CallbackServer, IgnoresWhatIsNotTheRedirectOfThisSignIn) {
  auto s = start();
  const std::string ignored[] = {"/?code", "/?state=1", "/favicon.ico", "/?a=1?code=x", "/?foo=bar"};
  for (const auto& t : ignored) {
    auto a = raw_get(s.port, t);
    EXPECT_EQ(a.status, 500) << t;
    EXPECT_EQ(a.body, "") << t;
  }
  // A code or an error without the sign-in's state gets the error page and changes nothing.
  for (const std::string t : {"/?code=evil", "/?code=evil&state=other", "/?error=x&state=st4tE"}) {
    auto a = raw_get(s.port, t);
    EXPECT_EQ(a.status, 200) << t;
    EXPECT_EQ(a.body, ERROR_PAGE_HTML) << t;
  }
  EXPECT_FALSE(s.slot->stopped);
  EXPECT_EQ(raw_get(s.port, std::string("/?state=") + kState + "&code=real").body, SUCCESS_PAGE_HTML);
  ASSERT_TRUE(stopped(*s.slot));
  EXPECT_EQ(s.slot->code.get(), "real");
}

TEST(CallbackServer, StopsAtItsTimeLimitAndFreesThePort) {
  auto s = start(std::chrono::milliseconds(300));
  int port = s.port;
  auto slot = s.slot;
  s.server.reset();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped(*slot));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_EQ(slot->code.get(), std::nullopt);
  EXPECT_EQ(raw_get(port, "/?code=late").status, 0);
  // The freed port is the first of the list again, so the next server takes it.
  std::optional<CallbackServer> next;
  for (int i = 0; i < 200; ++i) {
    auto n = start_callback_server(kState, {{port, 0}, std::chrono::seconds(20)});
    ASSERT_TRUE(n) << n.error();
    if (n->port == port) {
      next = std::move(*n);
      break;
    }
    raw_get(n->port, std::string("/?code=-&state=") + kState);  // ends the stand-in at once
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(raw_get(port, std::string("/?code=again&state=") + kState).body, SUCCESS_PAGE_HTML);
  EXPECT_EQ(next->slot->code.get(), "again");
}

TEST(CallbackServer, WatcherCopiesTheCodeOnceOrEndsWithTheServer) {
  auto auth_code = std::make_shared<Locked<std::optional<std::string>>>();
  auto s = start();
  std::thread watcher(watch_auth_code, s.slot, auth_code);
  raw_get(s.port, std::string("/?code=abc&state=") + kState);
  watcher.join();
  EXPECT_EQ(auth_code->get(), "abc");

  auto quiet = start(std::chrono::milliseconds(200));
  auth_code->set(std::nullopt);
  std::thread ends(watch_auth_code, quiet.slot, auth_code);
  ends.join();  // returns once the server has stopped
  EXPECT_EQ(auth_code->get(), std::nullopt);
}
