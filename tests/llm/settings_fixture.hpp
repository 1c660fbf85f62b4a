#pragma once
// The model settings tests: a fresh application with the whole log captured at the most verbose
// level; after every test no key used by these tests, whole or in part, may appear in it.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "logging/log.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quillora::testing {

// Keys of the right form for each provider; every one holds "SECRET".
inline const std::string kAnthropicKey = "sk-ant-api03-Zq8vTESTanthropicSECRET91";
inline const std::string kGeminiKey = "AIzaSyTESTgeminiSECRETx7Jw2";
inline const std::string kOpenAIKey = "sk-proj-TESTopenaiSECRETu4Lm8";
inline const std::string kOtherAnthropicKey = "sk-ant-api03-Yk2pTESTsecondSECRET55";

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { log::configure("quillora_tallisen=trace", "never"); }
  ~SettingsTest() override { log::configure_from_environment(); }

  void TearDown() override {
    std::string logged = logs.text();
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << "part of a key reached the log";
    for (const std::string& key : used_keys()) {
      // The whole key, all of it past the longest fixed start, and its last eight characters.
      for (const std::string& part : {key, key.substr(7), key.substr(key.size() - 8)})
        EXPECT_EQ(logged.find(part), std::string::npos) << "a key, or part of one, reached the log";
    }
  }

  static std::array<std::string, 4> used_keys() { return {kAnthropicKey, kGeminiKey, kOpenAIKey, kOtherAnthropicKey}; }

  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = app.call(cmd, std::move(args));
    EXPECT_TRUE(r) << cmd << ": " << r.error();
    return r ? *r : Json();
  }
  std::string err(const std::string& cmd, Json args = Json::object()) {
    auto r = app.call(cmd, std::move(args));
    EXPECT_FALSE(r) << cmd << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  TestApp app;
  LogCapture logs;
};

}  // namespace quillora::testing
