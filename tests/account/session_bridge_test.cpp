#include <gtest/gtest.h>

#include "support/backend_mock.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"
#include "support/token_signer.hpp"

using namespace quillora::testing;
using Json = BridgeProcess::Json;

// The whole program: a sign-in survives a restart while its token is valid, and a sign-out ends it.
TEST(SessionBridge, SignInSurvivesARestartUntilLogout) {
  TempHome home;
  BackendMock backend;
  auto env = home.env();
  env["QUILLORA_BACKEND_URL"] = backend.url();
  env["QUILLORA_ANALYTICS_URL"] = "http://127.0.0.1:9";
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
