// The web processes' script engine settings: set where the environment lacks them, a value the
// user set kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/script_engine.hpp"
#include "support/environment.hpp"

using quillora::shell::kScriptEngineEnvironment;
using quillora::shell::leave_out_optimizing_compilers;

TEST(ScriptEngine, SettingsAreSetWhereMissingAndTheUsersAreKept) {
  ASSERT_EQ(std::size(kScriptEngineEnvironment), 1u);
  const auto [name, value] = kScriptEngineEnvironment[0];
  struct Case {
    const char* what;
    const char* users;  // the user's value, or none
    const char* expected;
    bool named;  // among the settings the call reports it set
  } cases[] = {
      {"not set", nullptr, value, true},
      {"set by the user to the engine's default", "1", "1", false},
      {"set by the user to the same value", "0", "0", false},
      {"set by the user, empty", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.users)
      quillora::testing::set_env(name, c.users);
    else
      quillora::testing::unset_env(name);
    auto set = leave_out_optimizing_compilers();
    const char* now = std::getenv(name);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string(now), c.expected);
    EXPECT_EQ(set, c.named ? std::vector<std::string>{name} : std::vector<std::string>{});
  }
  quillora::testing::unset_env(name);
}
