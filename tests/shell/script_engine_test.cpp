// The web processes' script engine settings: set where the environment lacks them, a value the
// user set kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/script_engine.hpp"
#include "support/environment.hpp"

using quillora::shell::kScriptEngineEnvironment;
using quillora::shell::tune_script_engine;

TEST(ScriptEngine, SettingsAreSetWhereMissingAndTheUsersAreKept) {
  struct Case {
    const char* what;
    const char* users;  // the user's value for the setting, or none
  } cases[] = {
      {"not set", nullptr},
      {"set by the user to another value", "7"},
      {"set by the user, empty", ""},
  };
  std::vector<std::string> names;
  for (const auto& [name, value] : kScriptEngineEnvironment) names.emplace_back(name);
  for (size_t chosen = 0; chosen < names.size(); ++chosen)
    for (const auto& c : cases) {
      SCOPED_TRACE(names[chosen] + ": " + c.what);
      // The chosen setting as the case has it; the others unset.
      for (size_t i = 0; i < names.size(); ++i)
        if (i == chosen && c.users)
          quillora::testing::set_env(names[i].c_str(), c.users);
        else
          quillora::testing::unset_env(names[i].c_str());
      auto set = tune_script_engine();
      // Each setting the user had not set is set, and named.
      std::vector<std::string> expected_set;
      for (size_t i = 0; i < names.size(); ++i) {
        const auto& [name, value] = kScriptEngineEnvironment[i];
        const bool users = i == chosen && c.users;
        const char* now = std::getenv(name);
        ASSERT_NE(now, nullptr) << name;
        EXPECT_EQ(std::string(now), users ? c.users : value) << name;
        if (!users) expected_set.emplace_back(name);
      }
      EXPECT_EQ(set, expected_set);
    }
  for (const auto& name : names) quillora::testing::unset_env(name.c_str());
}
