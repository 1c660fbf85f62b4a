#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "oauth/callback_server.hpp"
#include "oauth/pkce.hpp"
#include "support/loopback.hpp"
#include "support/mock_server.hpp"
#include "support/secret_watch.hpp"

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

namespace {
// A client connection that sends nothing unless told to.
struct Client {
  int fd = -1;
  explicit Client(int port) : fd(quillora::testing::connect_loopback(port)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool send_text(std::string_view s) const { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Whether the server has closed this connection, looking for at most `wait`.
  bool closed_by_server(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace

// Idle connections and a client that trickles its head do not hold up the browser's redirect, and
// the server's stop closes them all.
TEST(CallbackServer, IdleAndTricklingClientsDoNotHoldUpTheRedirect) {
  auto started = start_callback_server(kState, {{0}, std::chrono::seconds(60), std::chrono::seconds(60)});
  ASSERT_TRUE(started) << started.error();
  auto s = std::move(*started);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Client>(s.port));
  Client trickler(s.port);
  ASSERT_TRUE(trickler.send_text("G"));
  for (const auto& c : idle) ASSERT_GE(c->fd, 0);

  // Served while every other connection is still open and waiting.
  EXPECT_EQ(raw_get(s.port, "/favicon.ico").status, 500);
  ASSERT_TRUE(trickler.send_text("E"));
  for (const auto& c : idle) EXPECT_FALSE(c->closed_by_server(std::chrono::milliseconds(0)));
  EXPECT_FALSE(trickler.closed_by_server(std::chrono::milliseconds(0)));
  EXPECT_EQ(raw_get(s.port, std::string("/?code=beside-them&state=") + kState).body, SUCCESS_PAGE_HTML);
  EXPECT_EQ(s.slot->code.get(), "beside-them");
  // The suite's capture has every level, also the debug lines the configured level leaves out.
  auto lines = quillora::testing::captured_sign_in_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("DEBUG quillora_tallisen::oauth] 📋 [OAUTH] Parsed 2 query parameters") != std::string::npos; }));

  // The redirect stops the server: its port and every connection close.
  ASSERT_TRUE(eventually([&] { return s.slot->stopped.load(); }));
  for (const auto& c : idle) EXPECT_TRUE(c->closed_by_server(std::chrono::seconds(30)));
  EXPECT_TRUE(trickler.closed_by_server(std::chrono::seconds(30)));
  EXPECT_EQ(raw_get(s.port, "/favicon.ico").status, 0);
}

// A request head has one deadline for the whole of it, however steadily its bytes come.
TEST(CallbackServer, AHeadThatTricklesInIsLetGoAtItsDeadline) {
  auto started = start_callback_server(kState, {{0}, std::chrono::seconds(60), std::chrono::seconds(1)});
  ASSERT_TRUE(started) << started.error();
  auto s = std::move(*started);
  const std::string head = std::string("GET /?code=slow&state=") + kState + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           std::string(150, 'x') + ": y\r\n\r\n";
  Client trickler(s.port);
  size_t sent = 0;
  // One byte every 100 ms: the whole head would take over 20 s.
  while (sent < head.size() && !trickler.closed_by_server(std::chrono::milliseconds(100)) &&
         trickler.send_text(head.substr(sent, 1)))
    ++sent;
  EXPECT_LT(sent, head.size()) << "the server waited for the whole trickled head";
  EXPECT_EQ(s.slot->code.get(), std::nullopt);
  EXPECT_FALSE(s.slot->stopped);
  EXPECT_EQ(raw_get(s.port, std::string("/?code=fast&state=") + kState).body, SUCCESS_PAGE_HTML);
}

// The time limit closes the port and every connection still open, whatever they were doing.
TEST(CallbackServer, TheTimeLimitClosesEveryOpenConnection) {
  auto started = start_callback_server(kState, {{0}, std::chrono::milliseconds(1500), std::chrono::seconds(60)});
  ASSERT_TRUE(started) << started.error();
  auto s = std::move(*started);
  Client idle(s.port), half(s.port);
  ASSERT_TRUE(half.send_text("GET /?code=never-finished"));
  ASSERT_TRUE(eventually([&] { return s.slot->stopped.load(); }));
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(30)));
  EXPECT_TRUE(half.closed_by_server(std::chrono::seconds(30)));
  EXPECT_EQ(s.slot->code.get(), std::nullopt);
  EXPECT_EQ(raw_get(s.port, "/favicon.ico").status, 0);
}

// More connections than the server keeps open: the ones that waited longest give way, and the
// redirect still comes through.
TEST(CallbackServer, AFloodOfConnectionsCannotKeepTheRedirectOut) {
  auto started = start_callback_server(kState, {{0}, std::chrono::seconds(60), std::chrono::seconds(60)});
  ASSERT_TRUE(started) << started.error();
  auto s = std::move(*started);
  std::vector<std::unique_ptr<Client>> flood;
  for (size_t i = 0; i < MAX_OPEN_CONNECTIONS + 8; ++i) flood.push_back(std::make_unique<Client>(s.port));
  EXPECT_EQ(raw_get(s.port, std::string("/?code=through&state=") + kState).body, SUCCESS_PAGE_HTML);
  EXPECT_EQ(s.slot->code.get(), "through");
  EXPECT_TRUE(flood.front()->closed_by_server(std::chrono::seconds(30)));
}

// A newer sign-in retires the waiting attempt: the port closes at once and its watcher copies nothing.
TEST(CallbackServer, RetiringStopsTheServerAndItsWatcher) {
  auto s = start();
  Client waiting(s.port);
  auto auth_code = std::make_shared<Locked<std::optional<std::string>>>();
  std::thread watcher(watch_auth_code, s.slot, auth_code);
  retire_callback_server(s);
  EXPECT_TRUE(s.slot->stopped);  // done by the time retiring returns
  EXPECT_TRUE(waiting.closed_by_server(std::chrono::seconds(30)));
  EXPECT_EQ(raw_get(s.port, std::string("/?code=late&state=") + kState).status, 0);
  watcher.join();
  EXPECT_EQ(auth_code->get(), std::nullopt);
  // A code that came before the retiring is not copied after it either.
  auto t = start();
  EXPECT_EQ(raw_get(t.port, std::string("/?code=earlier&state=") + kState).body, SUCCESS_PAGE_HTML);
  retire_callback_server(t);
  watch_auth_code(t.slot, auth_code);
  EXPECT_EQ(auth_code->get(), std::nullopt);
}
