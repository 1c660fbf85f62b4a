/*
 * Drives a Google sign-in from the authorization URL to a stored user, with a recording opener in
 * place of the browser and a mock in place of the backend. A start leaves a verifier and a
 * redirect address in the shared OAuth state and hands a URL to the opener; the tests read that
 * URL back to learn the state and the challenge. A request to the loopback port then delivers the
 * code, and the exchange command sends code, verifier and redirect address on together. Other
 * tests cover failed starts, repeated starts on one port and which addresses may be opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "runtime/opener.hpp"

#include "account/auth_state.hpp"
#include "account/google_sign_in.hpp"
#include "oauth/oauth_state.hpp"
#include "oauth/pkce.hpp"
#include "runtime/settings.hpp"
#include "support/backend_mock.hpp"
#include "support/message_log_capture.hpp"
#include "support/loopback.hpp"
#include "support/opener_recorder.hpp"
#include "support/secret_watch.hpp"
#include "support/test_app.hpp"

using namespace quillora;
namespace qtest = quillora::testing;
using quillora::testing::raw_get;

namespace {
// The order of the members matters: the opener needs the home directory inside `t`, and both state
// pointers come from its app, so `t` has to be built first.
struct GoogleApp {
  qtest::TestApp t;
  qtest::BackendMock backend;
  qtest::OpenerRecorder opener{t.home.root()};
  std::shared_ptr<oauth::OAuthState> oauth = t.app->states().get<oauth::OAuthState>();
  std::shared_ptr<account::AuthState> auth = t.app->states().get<account::AuthState>();

  // The query value of `key` in the URL the opener was given.
  static std::string param(const std::string& url, const std::string& key) {
    // The separator in front and the `=` behind make the match exact. For `state` in
    // `?a=1&state=S1` it finds `&state=`, skips 5 + 2 characters and returns `S1`.
    auto p = url.find("&" + key + "=");
    if (p == std::string::npos) p = url.find("?" + key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    // For the last parameter `find` gives npos, and the huge length that results is cut by
    // `substr` to the end of the URL. The value stays percent-encoded.
    return url.substr(p, url.find('&', p) - p);
  }
  // The record holds the argument count, a newline, the argument and a final newline. For
  // `1\nabc\n` the first newline is at 1, so `substr(2, 6 - 1 - 2)` gives `abc`.
  std::string opened_url() {
    std::string lines = opener.opened();
    EXPECT_TRUE(lines.starts_with("1\n")) << lines;  // one argument
    auto nl = lines.find('\n');
    return nl == std::string::npos ? "" : lines.substr(nl + 1, lines.size() - nl - 2);
  }
  // Polls up to 300 times with 10 ms between, so a code that never arrives ends as nullopt after
  // some three seconds instead of hanging the test.
  std::optional<std::string> wait_code() {
    for (int i = 0; i < 300; ++i) {
      auto a = t.call("poll_oauth_code");
      if (a && a->is_string()) return a->get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Reads the first column of the first row, so the statement must return a row; COUNT(*) does so
  // even when nothing matches.
  int64_t count(const std::string& sql) {
    auto c = db::open_app_database();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && *st->step());
    return st->column_int(0);
  }
};

// The e-mail equals that of the user a test stores beforehand, and without a last name the
// expected full name is just `Gee`.
const Json kBackendUser = {{"id", "g-1"}, {"email", "gee@mail.test"}, {"firstName", "Gee"}, {"role", "member"}};
}  // namespace

TEST(GoogleSignIn, AuthorizationUrlAndClientIds) {
  EXPECT_EQ(account::authorization_url({"https://accounts.test/o/oauth2/v2/auth", "123-abc.apps.test",
                                        "http://127.0.0.1:8091", "C_h-4", "S1"}),
            "https://accounts.test/o/oauth2/v2/auth?client_id=123-abc.apps.test&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A8091&response_type=code&scope=openid+email+profile&code_challenge=C_h-4&code_challenge_method=S256&"
            "access_type=offline&prompt=consent&state=S1");
  // Form encoding differs from plain URL escaping: a space becomes `+`, `*` stays, `~` is escaped,
  // and `é` becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(account::form_encode("a b*~/é"), "a+b*%7E%2F%C3%A9");
  const std::string dev = "530164288915-wq3xfmzc8ryvahnpel2gsoku4dbi0jt6.apps.googleusercontent.com";
  const std::string prod = "530164288915-zhy5pcdv1qmsxn8wkteu3gbjaoil4fr7.apps.googleusercontent.com";
  EXPECT_EQ(settings::google_client_id("dev"), dev);
  // The environment name is compared with its letter case, so `Prod` gets the development ID,
  // while `prod` and `production` get the other one.
  EXPECT_EQ(settings::google_client_id("Prod"), dev);
  EXPECT_EQ(settings::google_client_id("prod"), prod);
  EXPECT_EQ(settings::google_client_id("production"), prod);
}

TEST(GoogleSignIn, FromTheBrowserToTheSignedInUser) {
  GoogleApp g;
  // Has to be set before the start, which builds the URL from it, and is removed again once the
  // URL has been read because the environment is shared by the whole process.
  setenv("QUILLORA_GOOGLE_AUTH_URL", "https://accounts.test/o/oauth2/v2/auth", 1);
  qtest::MessageLogCapture logs;
  // An earlier session of the same user stays active beside the new one.
  ASSERT_TRUE(db::open_app_database()->execute_batch(
      "INSERT INTO users (id, email, name, display_name, onboarding_completed) VALUES (4, 'gee@mail.test', 'Old', "
      "'Dee', 1); INSERT INTO user_sessions (user_id, session_token) VALUES (4, 'earlier')"));
  // Neither verifier nor redirect address exists yet, and the error names the verifier, so that
  // check comes first.
  EXPECT_EQ(g.t.call("exchange_code_for_token", {{"code", "x"}}).error(), "PKCE verifier not found");

  // Port 0 lets the system choose a free port; the real number is read back from the redirect
  // address below.
  ASSERT_TRUE(account::start_google_oauth(*g.oauth, {{0}, std::chrono::seconds(20)}));
  std::string url = g.opened_url();
  unsetenv("QUILLORA_GOOGLE_AUTH_URL");
  ASSERT_TRUE(g.oauth->redirect_uri->get());
  std::string redirect = *g.oauth->redirect_uri->get();
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  const std::vector<int> ports{std::stoi(redirect.substr(17))};
  ASSERT_GT(ports[0], 0);
  // The comparison stops before the challenge, because the challenge and the state that follow
  // differ from one start to the next.
  EXPECT_EQ(url.substr(0, url.find("&code_challenge=")),
            "https://accounts.test/o/oauth2/v2/auth?client_id=530164288915-wq3xfmzc8ryvahnpel2gsoku4dbi0jt6.apps."
            "googleusercontent.com&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(ports[0]) + "&response_type=code&scope=openid+email+profile");
  std::string challenge = GoogleApp::param(url, "code_challenge");
  std::string state = GoogleApp::param(url, "state");
  qtest::watch_secret(state);
  qtest::watch_secret(g.oauth->pkce_verifier->get().value_or(""));
  // A SHA-256 hash has 32 bytes, which is 43 characters in base64url without padding.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_NE(url.find("&code_challenge_method=S256&access_type=offline&prompt=consent&state="), std::string::npos);
  // Waiting is a success with null, not an error; `wait_code` relies on this to tell "not yet"
  // from a code.
  EXPECT_EQ(g.t.call("poll_oauth_code").value(), nullptr);

  // The code is sent escaped, and the poll must return it decoded: `4%2F0Ab` becomes `4/0Ab`.
  EXPECT_EQ(raw_get(ports[0], "/?code=4%2F0Ab&state=" + state).status, 200);
  EXPECT_EQ(g.wait_code(), "4/0Ab");
  EXPECT_EQ(g.t.call("poll_oauth_code").value(), "4/0Ab");  // not cleared by a poll

  // The backend checks the PKCE pair and the redirect address.
  g.backend.set_answer([&](const qtest::RecordedRequest& r) {
    Json input = r.json()["variables"]["input"];
    bool pair_ok = input["codeVerifier"].is_string() &&
                   oauth::pkce_challenge(input["codeVerifier"].get<std::string>()) == challenge &&
                   input["code"] == "4/0Ab" && input["redirectUri"] == redirect;
    if (!pair_ok) return qtest::Reply{200, R"({"errors":[{"message":"invalid_grant"}]})"};
    return qtest::Reply{200, qtest::auth_envelope("desktopGoogleLogin", "gjwt", kBackendUser)};
  });
  auto u = g.t.call("exchange_code_for_token", {{"code", "4/0Ab"}});
  ASSERT_TRUE(u) << u.error();
  // The stored user 4 is found by its e-mail: the name is taken from the backend, while the
  // display name and the onboarding flag keep their local values.
  EXPECT_EQ((*u)["id"], 4);
  EXPECT_EQ((*u)["name"], "Gee");
  EXPECT_EQ((*u)["displayName"], "Dee");
  EXPECT_EQ((*u)["onboardingCompleted"], true);
  EXPECT_EQ(g.auth->current_user_id.get(), 4);
  EXPECT_EQ(g.auth->jwt_token.get(), "gjwt");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM user_sessions WHERE user_id = 4 AND is_active = true"), 2);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM app_settings WHERE key = 'backend_user_email' AND value = 'gee@mail.test'"), 1);
  // The row must hold something other than the plain token, so the token is protected before it is
  // stored.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM app_settings WHERE key = 'jwt_token' AND value NOT IN ('', 'gjwt')"), 1);

  // A wrong code comes back as the backend's refusal; the earlier sign-in stays.
  auto bad = g.t.call("exchange_code_for_token", {{"code", "other"}});
  // The refusal comes from the backend, so the verifier and the redirect address were still there
  // after the first exchange.
  EXPECT_EQ(bad.error(), R"(Failed to exchange authorization code: Authentication failed: [GraphQLError { message: )"
                         R"("invalid_grant" }])");
  EXPECT_EQ(g.auth->jwt_token.get(), "gjwt");

  // The port is free again: the next sign-in binds it.
  std::optional<std::string> next_redirect;
  for (int i = 0; i < 100; ++i) {
    // The old port is tried first and 0 is the fallback, so a start succeeds even while the old
    // port is busy; the loop repeats until the old address comes back.
    ASSERT_TRUE(account::start_google_oauth(*g.oauth, {{ports[0], 0}, std::chrono::milliseconds(300)}));
    // Reading takes the recorded opening away, so it does not mix with the next one.
    g.opener.opened();
    if ((next_redirect = g.oauth->redirect_uri->get()) == redirect) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(next_redirect, redirect);
  for (const char* secret : {"4/0Ab", "gjwt", state.c_str()})
    EXPECT_FALSE(logs.contains(secret)) << secret;
  EXPECT_FALSE(logs.contains(g.oauth->pkce_verifier->get().value_or("-")));
}

TEST(GoogleSignIn, FailedStartsAndWritesInTheRightOrder) {
  GoogleApp g;
  qtest::HeldPort held;
  // The list holds a single port that is already taken, so there is nothing to fall back on.
  auto r = account::start_google_oauth(*g.oauth, {{held.port()}, std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to start callback server on any port: ")) << r.error();
  // The verifier is stored before the server is started and outlives this failure, so the exchange
  // gets one check further, to the redirect address.
  EXPECT_TRUE(g.oauth->pkce_verifier->get());
  EXPECT_EQ(g.t.call("exchange_code_for_token", {{"code", "x"}}).error(), "Redirect URI not found");

  // A settings write that fails leaves nobody signed in.
  ASSERT_TRUE(account::start_google_oauth(*g.oauth, {{0}, std::chrono::milliseconds(500)}));
  g.opener.opened();
  // The backend agrees to the exchange, so the trigger below is the sole cause of the failure.
  g.backend.reply(200, qtest::auth_envelope("desktopGoogleLogin", "gjwt", kBackendUser));
  ASSERT_TRUE(db::open_app_database()->execute_batch(
      "CREATE TRIGGER no_email BEFORE INSERT ON app_settings WHEN NEW.key = 'backend_user_email' "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
  EXPECT_EQ(g.t.call("exchange_code_for_token", {{"code", "c"}}).error(),
            "Failed to store email: the database on this computer could not be written. Please try again.");
  EXPECT_EQ(g.auth->current_user_id.get(), std::nullopt);
  EXPECT_EQ(g.auth->jwt_token.get(), std::nullopt);

  // The opener cannot start: the error names it.
  setenv("QUILLORA_OPENER", "/nonexistent/opener", 1);
  // Port 0 can be bound, so the failure comes from the opener alone.
  auto opened = account::start_google_oauth(*g.oauth, {{0}, std::chrono::milliseconds(300)});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Failed to open browser: ")) << opened.error();
}

TEST(ExternalUrls, OnlyWebAddressesAsOneArgument) {
  GoogleApp g;
  EXPECT_EQ(g.t.call("open_external_url", {{"url", "https://go.test/register?a=1&b=2"}}).value(), nullptr);
  // The `&` arrives inside one argument, so no shell has split the address.
  EXPECT_EQ(g.opener.opened(), "1\nhttps://go.test/register?a=1&b=2\n");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "quillora://login", ""}) {
    auto a = g.t.call("open_external_url", {{"url", url}});
    ASSERT_FALSE(a) << url;
    EXPECT_EQ(a.error(), "Failed to open URL: only http and https addresses are opened");
  }
  // The refusal comes before the opener is run, not from the opener itself.
  EXPECT_TRUE(g.opener.nothing_opened());
}

// A user who closes the browser and clicks again, ten times: each start stops the earlier waiting
// server first, so every start works on a list of one port, and only the latest attempt counts.
TEST(GoogleSignIn, TenStartsInARowEachWithAWorkingAddress) {
  GoogleApp g;
  // Holding a port and releasing it gives a number that is known in advance, so the ten starts can
  // share it.
  qtest::HeldPort pick;
  ASSERT_TRUE(pick.held());
  const int port = pick.port();
  pick.release();
  std::vector<std::string> states;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto started = account::start_google_oauth(*g.oauth, {{port}, std::chrono::seconds(60)});
    ASSERT_TRUE(started) << started.error();
    std::string url = g.opened_url();
    EXPECT_EQ(GoogleApp::param(url, "redirect_uri"), "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port));
    states.push_back(GoogleApp::param(url, "state"));
    qtest::watch_secret(states.back());
    // A request without a code gets 500 but does not end the wait: the same server still answers
    // the requests after it.
    EXPECT_EQ(raw_get(port, "/favicon.ico").status, 500);  // listening, and waiting on
    if (i > 0) {
      // The state of the round before no longer matches, so its code is turned down and the
      // current attempt goes on waiting.
      EXPECT_EQ(raw_get(port, "/?code=stale-code&state=" + states[i - 1]).body, oauth::ERROR_PAGE_HTML);
    }
  }
  // Null here shows that none of the stale codes sent in the loop was kept.
  EXPECT_EQ(g.t.call("poll_oauth_code").value(), nullptr);
  EXPECT_EQ(raw_get(port, "/?code=the-last-code&state=" + states.back()).body, oauth::SUCCESS_PAGE_HTML);
  EXPECT_EQ(g.wait_code(), "the-last-code");
}

// The opener's own answer decides: an opener that finds nothing to open with fails the start, even
// when it takes a while to say so.
TEST(GoogleSignIn, AnOpenerThatFailsFailsTheStart) {
  GoogleApp g;
  // Writes a shell script into the test's home and makes it executable, so it can be named as the
  // opener.
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = g.t.home.root() / name;
    qtest::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  // The delay means that a start which did not wait for the exit status would wrongly report
  // success.
  std::string failing = script("no-browser.sh", "sleep 0.3\nexit 3");
  setenv("QUILLORA_OPENER", failing.c_str(), 1);
  qtest::HeldPort pick;
  ASSERT_TRUE(pick.held());
  const int port = pick.port();
  pick.release();
  // A known port instead of 0, so that it can still be probed after the start has failed.
  auto r = account::start_google_oauth(*g.oauth, {{port}, std::chrono::seconds(20)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open browser: " + failing + ": the program ended with status 3");
  // Nobody was sent to the failed attempt: its port is closed at once and its verifier is gone.
  EXPECT_EQ(raw_get(port, "/favicon.ico").status, 0);
  // Unlike a start that finds no port, a start whose opener fails takes its verifier back.
  EXPECT_EQ(g.t.call("exchange_code_for_token", {{"code", "a-code"}}).error(), "PKCE verifier not found");
  EXPECT_EQ(g.t.call("open_external_url", {{"url", "https://go.test/help"}}).error(),
            "Failed to open URL: " + failing + ": the program ended with status 3");

  setenv("QUILLORA_OPENER", script("slow-browser.sh", "sleep 0.3\nexit 0").c_str(), 1);
  EXPECT_TRUE(account::start_google_oauth(*g.oauth, {{0}, std::chrono::seconds(20)}));
  EXPECT_EQ(g.t.call("open_external_url", {{"url", "https://go.test/help"}}).value(), nullptr);
  // A browser the opener started in its place keeps it running: the address was handed over.
  setenv("QUILLORA_OPENER", script("stays.sh", "sleep 3").c_str(), 1);
  // The script runs for 3 seconds and the wait lasts 200 ms, so an opener still running at the
  // limit counts as success.
  EXPECT_TRUE(opener::open_and_confirm("https://go.test/help", std::chrono::milliseconds(200)));
}
