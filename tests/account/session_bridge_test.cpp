#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "account/backend_token.hpp"
#include "db/database.hpp"

#include "support/backend_mock.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"
#include "support/token_signer.hpp"

using namespace quillora::testing;
using Json = BridgeProcess::Json;

namespace {
// The program's environment: the test's home, the backend mock, analytics nowhere.
std::map<std::string, std::string> bridge_env(const TempHome& home, const BackendMock& backend) {
  auto env = home.env();
  env["QUILLORA_BACKEND_URL"] = backend.url();
  env["QUILLORA_ANALYTICS_URL"] = "http://127.0.0.1:9";
  return env;
}
}  // namespace

// The whole program: a sign-in survives a restart while its token is valid, and a sign-out ends it.
TEST(SessionBridge, SignInSurvivesARestartUntilLogout) {
  TempHome home;
  BackendMock backend;
  auto env = bridge_env(home, backend);
  std::string token = unsigned_token("{\"exp\":" + std::to_string(unix_now() + 86'400 * 7) + "}");
  backend.reply(200, auth_envelope("desktopLogin", token,
                                   {{"id", "b1"}, {"email", "ada@b.c"}, {"firstName", "Ada"}, {"role", "member"}}));
  Json user;
  {
    BridgeProcess p(env);
    EXPECT_EQ(p.call("restore_session")["ok"], nullptr);
    user = p.call("login", {{"email", "ada@b.c"}, {"password", "secret-pw"}})["ok"];
    ASSERT_TRUE(user.is_object()) << user.dump();
    EXPECT_EQ(p.close_and_wait(), 0);
    std::string err = p.stderr_text();
    EXPECT_EQ(err.find(token), std::string::npos);
    EXPECT_EQ(err.find("secret-pw"), std::string::npos);
  }
  {
    BridgeProcess p(env);
    EXPECT_EQ(p.call("restore_session")["ok"], user);
    EXPECT_EQ(p.call("get_current_user")["ok"], user);
    EXPECT_EQ(p.call("logout")["ok"], nullptr);
    EXPECT_EQ(p.close_and_wait(), 0);
  }
  {
    BridgeProcess p(env);
    EXPECT_EQ(p.call("restore_session")["ok"], nullptr);
    EXPECT_EQ(p.call("check_auth")["ok"], nullptr);
    EXPECT_EQ(p.close_and_wait(), 0);
  }
}

// A sign-in killed at any moment of its completion leaves one whole sign-in, the earlier one or
// the new one: a restart never restores one user with another user's token.
TEST(SignInKills, AKillAtAnyMomentLeavesOneWholeSignIn) {
  TempHome home;
  BackendMock backend;
  auto env = bridge_env(home, backend);
  std::map<std::string, std::string> owner;  // token -> the e-mail it was issued for
  auto answer_for = [&](int n, const std::string& email) {
    std::string token = unsigned_token("{\"exp\":" + std::to_string(unix_now() + 86'400) + ",\"n\":" + std::to_string(n) + "}");
    owner[token] = email;
    backend.reply(200, auth_envelope("desktopLogin", token, {{"id", "b-" + email}, {"email", email}, {"role", "member"},
                                                             {"organization", {{"id", "o-" + email}, {"name", "O"}}}}));
  };
  auto stored_token = [&] {
    auto c = quillora::db::open_app_database();
    auto st = c->prepare("SELECT value FROM app_settings WHERE key = 'jwt_token'");
    if (!st || !*st->step()) return std::string();
    auto t = quillora::account::read_stored_token(st->column_text(0));
    return t ? *t : std::string();
  };
  {
    answer_for(0, "one@b.c");
    BridgeProcess p(env);
    ASSERT_TRUE(p.call("login", {{"email", "one@b.c"}, {"password", "first-password"}})["ok"].is_object());
    EXPECT_EQ(p.close_and_wait(), 0);
  }
  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE(round);
    std::string email = round % 2 ? "two@b.c" : "one@b.c";
    answer_for(round, email);
    size_t before = backend.requests().size();
    {
      BridgeProcess p(env);
      p.send({{"id", 1}, {"cmd", "login"}, {"args", {{"email", email}, {"password", "round-password"}}}});
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (backend.requests().size() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_GT(backend.requests().size(), before);
      // The kill falls at a different moment of the sign-in's writes each round.
      std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
    }  // killed (SIGKILL) here
    BridgeProcess restart(env);
    Json user = restart.call("restore_session")["ok"];
    ASSERT_TRUE(user.is_object()) << user.dump();
    std::string token = stored_token();
    ASSERT_TRUE(owner.contains(token));
    EXPECT_EQ(user["email"], owner[token]);
    EXPECT_EQ(restart.close_and_wait(), 0);
  }
}
