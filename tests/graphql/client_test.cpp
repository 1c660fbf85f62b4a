#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "graphql/client.hpp"
#include "runtime/runtime.hpp"
#include "support/backend_mock.hpp"
#include "support/message_log_capture.hpp"
#include "support/secret_watch.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
namespace qtest = quillora::testing;
using namespace quillora::graphql;
using quillora::testing::BackendMock;
using quillora::testing::Reply;

namespace {
template <typename T>
T run(Task<T> task) {
  return asio::co_spawn(Runtime::global().executor(), std::move(task), asio::use_future).get();
}

const Json kUser = {{"id", "u1"}, {"email", "a@b.c"}, {"role", "member"}};

Result<AuthPayload> login() { return run(GraphQLClient::create().desktop_login("A@b.c", "pw")); }
Result<AuthPayload> google() { return run(GraphQLClient::create().desktop_google_login("4/0A", "ver", "http://127.0.0.1:8080")); }
}  // namespace

TEST(GraphQLClient, SendsTheExactOperationsAndVariables) {
  qtest::TempHome home;
  BackendMock backend;
  ASSERT_TRUE(backend.url().starts_with("http://127.0.0.1:"));
  (void)login();
  (void)google();
  (void)run(GraphQLClient::create().get_global_servers("tok en"));
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body,
            R"({"query":"mutation DesktopLogin($email: String!, $password: String!) { desktopLogin(desktopLoginInput: )"
            R"({ email: $email, password: $password }) { jwt user { id email firstName lastName role organization { )"
            R"(id name } } } }","variables":{"email":"A@b.c","password":"pw"}})");
  EXPECT_EQ(reqs[1].body,
            R"({"query":"mutation DesktopGoogleLogin($input: DesktopGoogleLoginInput!) { desktopGoogleLogin(input: )"
            R"($input) { jwt user { id email firstName lastName role organization { id name } } } }","variables":)"
            R"({"input":{"code":"4/0A","codeVerifier":"ver","redirectUri":"http://127.0.0.1:8080"}}})");
  EXPECT_EQ(reqs[2].body,
            R"({"query":"query GetGlobalServers { globalServers { id name description category status projectId )"
            R"(organizationId createdBy createdAt updatedAt npmPackageName npmVersion templateId toolsInfo config )"
            R"(useCases tags serverCategory brandFetch tallisenMetadata } }","variables":{}})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/graphql");
    EXPECT_EQ(r.content_type, "application/json");
  }
  EXPECT_EQ(reqs[0].authorization, std::nullopt);
  EXPECT_EQ(reqs[1].authorization, std::nullopt);
  EXPECT_EQ(reqs[2].authorization, "Bearer tok en");
}

TEST(GraphQLClient, MapsEveryFailureOfTheTwoSignIns) {
  qtest::TempHome home;
  BackendMock backend;
  const std::string ok = qtest::auth_envelope("desktopLogin", "jwt", kUser);
  const std::string google_ok = qtest::auth_envelope("desktopGoogleLogin", "jwt", kUser);
  struct Case {
    int status;
    std::string body;
    const char* login_error;   // nullptr: success
    const char* google_error;  // nullptr: success
  } cases[] = {
      {200, R"({"data":null,"errors":[{"message":"Wrong \"password\""},{"message":"second"}]})",
       "Wrong \"password\"", R"(Authentication failed: [GraphQLError { message: "Wrong \"password\"" }, )"
                             R"(GraphQLError { message: "second" }])"},
      {200, R"({"data":{"desktopLogin":null,"desktopGoogleLogin":null},"errors":[{"message":"x"}]})",
       "Invalid response from server", "Invalid response from server"},
      {401, R"({"errors":[{"message":"secret detail"}]})", "Authentication failed: 401 Unauthorized",
       "Authentication failed: 401 Unauthorized"},
      {599, "", "Authentication failed: 599 <unknown status code>", "Authentication failed: 599 <unknown status code>"},
      {200, R"({"data":null})", "No data returned from login", "No data returned from Google login"},
      {200, R"({"data":null} {"data":null})", "Invalid response from server", "Invalid response from server"},
      {200, "<html>", "Invalid response from server", "Invalid response from server"},
      {200, R"({"data":{"desktopLogin":{"jwt":"j","user":{"id":"u","email":"e","role":null}}}})",
       "Invalid response from server", "Invalid response from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    backend.reply(c.status, c.body);
    auto l = login();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), c.login_error);
    auto g = google();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), c.google_error);
  }
  // An empty error list stops only the Google exchange.
  backend.reply(200, R"({"data":{"desktopLogin":{"jwt":"j","user":)" + dump_json(kUser) +
                         R"(},"desktopGoogleLogin":{"jwt":"j","user":)" + dump_json(kUser) + R"(}},"errors":[]})");
  ASSERT_TRUE(login());
  EXPECT_EQ(google().error(), "Authentication failed: []");

  backend.reply(200, ok);
  auto l = login();
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->jwt, "jwt");
  backend.reply(200, google_ok);
  ASSERT_TRUE(google());
}

TEST(GraphQLClient, UnreachableBackend) {
  qtest::TempHome home;
  setenv("QUILLORA_BACKEND_URL", "http://127.0.0.1:1/graphql", 1);  // no test peer can hold port 1
  auto l = login();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with("Network error: ")) << l.error();
  EXPECT_EQ(google().error(), "Failed to connect to server");
  auto s = run(GraphQLClient::create().get_global_servers("t"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Network error: ")) << s.error();
  unsetenv("QUILLORA_BACKEND_URL");
}

// The password sign-in waits up to 30 seconds, the other operations 3.
TEST(GraphQLClient, TimeOuts) {
  qtest::TempHome home;
  BackendMock backend;
  backend.set_answer([](const qtest::RecordedRequest& r) {
    std::string op = r.body.find("DesktopLogin(") != std::string::npos ? "desktopLogin" : "desktopGoogleLogin";
    return Reply{200, qtest::auth_envelope(op.c_str(), "jwt", kUser), "application/json",
                 std::chrono::milliseconds(3'400)};
  });
  auto g = asio::co_spawn(Runtime::global().executor(),
                          GraphQLClient::create().desktop_google_login("c", "v", "r"), asio::use_future);
  auto l = asio::co_spawn(Runtime::global().executor(), GraphQLClient::create().desktop_login("e", "p"),
                          asio::use_future);
  auto s = asio::co_spawn(Runtime::global().executor(), GraphQLClient::create().get_global_servers("t"),
                          asio::use_future);
  EXPECT_EQ(g.get().error(), "Failed to connect to server");
  auto servers = s.get();
  ASSERT_FALSE(servers);
  EXPECT_TRUE(servers.error().starts_with("Network error: ")) << servers.error();
  auto login_result = l.get();
  EXPECT_TRUE(login_result) << login_result.error();
}

// An answer that breaks inside the token or just after it: the fault is logged by kind and place,
// and no part of the token reaches a line (at trace level too).
TEST(GraphQLClient, AnAnswerBrokenInsideTheTokenKeepsItOutOfTheLog) {
  qtest::TempHome home;
  BackendMock backend;
  qtest::MessageLogCapture logs("quillora_tallisen=trace");
  const std::string token = "eyJhbGciOiJFZERTQSJ9.eyJlbWFpbCI6ImFAYi5jIn0.dG9rZW4tc2lnbmF0dXJlLWJ5dGVz";
  qtest::watch_secret(token);
  const std::string user = dump_json(kUser);
  const std::string breaks[] = {
      R"({"data":{"OP":{"jwt":")" + token.substr(0, 40) + "\x01" + token.substr(40) + R"(","user":)" + user + "}}}",
      R"({"data":{"OP":{"jwt":")" + token + R"(\u12"}}})",
      R"({"data":{"OP":{"jwt":")" + token,
      R"({"data":{"OP":{"jwt":")" + token + R"("")",
      R"({"data":{"OP":{"jwt":")" + token + "\xC0\xAF\"}}}",
  };
  for (const auto& body : breaks) {
    for (const char* op : {"desktopLogin", "desktopGoogleLogin"}) {
      std::string b = body;
      b.replace(b.find("OP"), 2, op);
      backend.reply(200, b);
      auto r = std::string(op) == "desktopLogin" ? login() : google();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Invalid response from server");
    }
  }
  size_t parse_lines = 0;
  for (const auto& line : logs.lines()) {
    EXPECT_FALSE(qtest::leaks(line, token)) << line;
    if (line.find("Failed to parse response: ") == std::string::npos) continue;
    ++parse_lines;
    EXPECT_NE(line.find(" at line 1, column "), std::string::npos) << line;
  }
  EXPECT_EQ(parse_lines, 10u);
}

// The head came, the body did not (within the exchange's 3 seconds): an unreadable answer, not a
// missing one.
TEST(GraphQLClient, ABodyThatStallsAfterItsHeadIsAnUnreadableAnswer) {
  qtest::TempHome home;
  BackendMock backend;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  backend.set_answer([&](const qtest::RecordedRequest&) {
    Reply r{200, qtest::auth_envelope("desktopGoogleLogin", "jwt", kUser)};
    r.body_after = [&] {
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return released; });  // until the client has given up
    };
    return r;
  });
  auto gf = asio::co_spawn(Runtime::global().executor(),
                           GraphQLClient::create().desktop_google_login("c0de-c0de", "v", "r"), asio::use_future);
  auto sf = asio::co_spawn(Runtime::global().executor(), GraphQLClient::create().get_global_servers("t"),
                           asio::use_future);
  auto g = gf.get();
  auto s = sf.get();
  {
    std::lock_guard l(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(g.error(), "Invalid response from server");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to read response: Request timed out");
}

// The answer's own bytes are read: a stray byte that is no UTF-8, or a byte-order mark before the
// JSON, makes it unreadable instead of becoming part of a stored user.
TEST(GraphQLClient, AnswersAreReadAsTheBytesThatCame) {
  qtest::TempHome home;
  BackendMock backend;
  auto with_email = [](const char* op, const std::string& email) {
    return std::string(R"({"data":{")") + op + R"(":{"jwt":"j","user":{"id":"u","role":"m","email":")" + email + R"("}}}})";
  };
  for (const std::string& body : {with_email("desktopLogin", "ann\xff@x.io"), "\xEF\xBB\xBF" + with_email("desktopLogin", "a@x.io")}) {
    backend.reply(200, body);
    EXPECT_EQ(login().error(), "Invalid response from server");
  }
  for (const std::string& body : {with_email("desktopGoogleLogin", "ann\xC3@x.io"), "\xEF\xBB\xBF" + with_email("desktopGoogleLogin", "a@x.io")}) {
    backend.reply(200, body);
    EXPECT_EQ(google().error(), "Invalid response from server");
  }
  backend.reply(200, with_email("desktopLogin", "ann\xC3\xA9@x.io"));
  auto ok = login();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->user.email, "ann\xC3\xA9@x.io");
}

// A backend that refuses a variable may echo its value back ("Variable $password got invalid
// value ..."), in an error body or in an error message: what the exchange sent never comes back
// out of it, neither in the answer nor in a log line.
TEST(GraphQLClient, EchoedSecretsNeverComeBackOut) {
  qtest::TempHome home;
  BackendMock backend;
  qtest::MessageLogCapture logs("quillora_tallisen=trace");
  const std::string password = "correct \"horse\" battery";
  const std::string code = "4/0AbCdEfGhIjKlMnOp";
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string token = "eyJhbGciOiJub25lIn0.e30.bearer-of-the-catalogue";
  auto echo = [](const std::string& value) { return "Variable got invalid value " + value + "; " + value; };
  auto errors_body = [&](const std::string& message) {
    return dump_json(Json{{"errors", {{{"message", message}}}}, {"data", nullptr}});
  };
  struct Case {
    const char* what;
    std::function<Result<AuthPayload>()> call;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"password sign-in", [&] { return run(GraphQLClient::create().desktop_login("a@b.c", password)); }, {password}},
      {"code exchange",
       [&] { return run(GraphQLClient::create().desktop_google_login(code, verifier, "http://127.0.0.1:8080")); },
       {code, verifier}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string echoed;
    for (const auto& s : c.sent) echoed += echo(s) + " " + echo(http::percent_encode(s)) + " ";
    backend.reply(400, dump_json(Json{{"errors", {{{"message", echoed}}}}}));
    auto refused = c.call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Authentication failed: 400 Bad Request");
    backend.reply(200, errors_body(echoed));
    auto answered = c.call();
    ASSERT_FALSE(answered);
    EXPECT_NE(answered.error().find("[redacted]"), std::string::npos) << answered.error();
    for (const auto& s : c.sent) {
      EXPECT_FALSE(qtest::leaks(answered.error(), s)) << answered.error();
      EXPECT_FALSE(qtest::leaks(answered.error(), http::percent_encode(s))) << answered.error();
    }
  }
  backend.reply(200, errors_body(echo(token)));
  auto servers = run(GraphQLClient::create().get_global_servers(token));
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error(), "Variable got invalid value [redacted]; [redacted]");
  for (const auto& line : logs.lines()) {
    for (const auto& s : {password, code, verifier, token}) {
      EXPECT_FALSE(qtest::leaks(line, s)) << line;
      EXPECT_FALSE(qtest::leaks(line, http::percent_encode(s))) << line;
    }
    EXPECT_EQ(line.find("horse"), std::string::npos) << line;
  }
}
