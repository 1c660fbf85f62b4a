#include <gtest/gtest.h>

#include <future>

#include "db/database.hpp"
#include "llm/active_model.hpp"
#include "llm/api_keys.hpp"
#include "llm/model_json.hpp"
#include "settings_fixture.hpp"
#include "vault/credential_vault.hpp"

using namespace quillora;
using namespace quillora::llm;
using quillora::testing::kAnthropicKey;
using quillora::testing::kGeminiKey;
using quillora::testing::kOpenAIKey;
using quillora::testing::kOtherAnthropicKey;

namespace {

class ApiKeys : public quillora::testing::SettingsTest {
 protected:
  // The settings value; nothing when there is no row.
  std::optional<std::string> setting(const std::string& key) {
    auto conn = db::open_app_database();
    auto st = conn->prepare("SELECT value FROM app_settings WHERE key = ?1");
    st->bind(1, key);
    if (!*st->step()) return std::nullopt;
    return st->column_optional_text(0).value_or("<NULL>");
  }
  void put_setting(const std::string& key, const std::string& value) {
    auto conn = db::open_app_database();
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
  }
  int64_t vault_rows(const std::string& provider) {
    auto conn = db::open_app_database();
    auto st = conn->prepare("SELECT COUNT(*) FROM credentials_vault WHERE provider = ?1");
    st->bind(1, provider);
    (void)st->step();
    return st->column_int(0);
  }
  void set_key(const std::string& provider, const std::string& key) {
    ok("set_llm_api_key", {{"provider", provider}, {"apiKey", key}});
  }
  Json status(const std::string& provider) { return ok("get_llm_api_key_status", {{"provider", provider}}); }
};

TEST_F(ApiKeys, CommandsNeedASignedInUser) {
  for (const char* cmd : {"set_llm_api_key", "get_llm_api_key_status", "clear_llm_api_key", "set_active_model"}) {
    Json args = {{"provider", "anthropic"}, {"apiKey", kAnthropicKey},
                 {"model", {{"provider", "openai"}, {"model", "o3"}}}};
    EXPECT_EQ(err(cmd, args), "Not authenticated") << cmd;
  }
  EXPECT_EQ(vault_rows("anthropic"), 0);
  EXPECT_EQ(setting("active_model"), std::nullopt);
}

TEST_F(ApiKeys, FormatIsCheckedBeforeLength) {
  app.sign_in();
  struct Case {
    const char* provider;
    std::string key;
    std::string expected;  // "" = accepted
  };
  const Case cases[] = {
      {"anthropic", "sk-ant-" + std::string(12, 'a'), "API key appears to be too short"},  // 19 bytes
      {"anthropic", "sk-ant-" + std::string(13, 'a'), ""},                                // 20 bytes
      {"openai", kAnthropicKey, ""},  // the Anthropic start begins with the OpenAI one
      {"anthropic", "sk-", "Invalid API key format. Anthropic keys should start with 'sk-ant-'"},
      {"anthropic", " " + kAnthropicKey, "Invalid API key format. Anthropic keys should start with 'sk-ant-'"},
      {"gemini", "aiza" + std::string(20, 'x'), "Invalid API key format. Google Gemini keys should start with 'AIza'"},
      {"openai", "", "Invalid API key format. OpenAI keys should start with 'sk-'"},
      {"gemini", "AIza123", "API key appears to be too short"},
  };
  for (const Case& c : cases) {
    auto r = app.call("set_llm_api_key", {{"provider", c.provider}, {"apiKey", c.key}});
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.provider << " " << c.key.size();
  }
  EXPECT_EQ(vault_rows("gemini"), 0);
  EXPECT_EQ(err("set_llm_api_key", {{"provider", "anthropic"}}),
            "invalid args `apiKey` for command `set_llm_api_key`: command set_llm_api_key missing required key apiKey");
}

TEST_F(ApiKeys, EachSetStoresANewEntryAndTheSettingNamesIt) {
  app.sign_in();
  set_key("anthropic", kAnthropicKey);
  auto first = setting("anthropic_api_key_vault_id");
  set_key("anthropic", kOtherAnthropicKey);
  auto second = setting("anthropic_api_key_vault_id");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(vault_rows("anthropic"), 2);  // the earlier entry waits for the vault's clean-up

  auto vault = vault::CredentialVault::open();
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->get_credential(*second).value(), kOtherAnthropicKey);
  EXPECT_EQ(get_llm_api_key(app.app, LLMProvider::Anthropic).value(), kOtherAnthropicKey);
  {
    auto conn = db::open_app_database();
    auto st = conn->prepare("SELECT display_name, metadata, use_count FROM credentials_vault WHERE id = ?1");
    st->bind(1, *second);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "Anthropic API Key");
    EXPECT_TRUE(st->is_null(1));
    EXPECT_EQ(st->column_int(2), 0);  // reading the key is not a use of the entry
  }
  EXPECT_EQ(dump_json(status("anthropic")), R"({"isSet":true,"maskedKey":"sk-a••••••••ET55"})");

  // The OpenAI row comes into being with its first key.
  EXPECT_EQ(setting("openai_api_key_vault_id"), std::nullopt);
  set_key("openai", kOpenAIKey);
  EXPECT_TRUE(setting("openai_api_key_vault_id"));
  EXPECT_TRUE(logs.text().find("quillora_tallisen::commands::settings] ✅ [Settings] Stored OpenAI API key in vault") !=
              std::string::npos);
}

TEST_F(ApiKeys, MaskShowsFourAndFourOfLongerKeysOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "••••••••"},
      {"12345678", "••••••••"},
      {"123456789", "1234••••••••6789"},
      {"sk-ant-" + std::string(40, 'x') + "WXYZ", "sk-a••••••••WXYZ"},
      {"äöüßéèêëç", "äöüß••••••••èêëç"},  // whole characters, not bytes
  };
  for (const auto& [key, masked] : cases) EXPECT_EQ(mask_api_key(key), masked) << key;
}

TEST_F(ApiKeys, DeletedEntryReadsAsNotSetWhileTheSettingStillCounts) {
  app.sign_in();
  set_key("gemini", kGeminiKey);
  auto id = setting("gemini_api_key_vault_id").value();
  ok("vault_delete_credential", {{"vaultId", id}});
  EXPECT_EQ(dump_json(status("gemini")), R"({"isSet":false,"maskedKey":null})");
  EXPECT_TRUE(has_api_key(app.app, LLMProvider::Gemini));
  EXPECT_EQ(get_llm_api_key(app.app, LLMProvider::Gemini).error(),
            "Google Gemini API key not configured. Please add your API key in Settings.");
}

TEST_F(ApiKeys, FreshInstallationHasNoKeys) {
  app.sign_in();
  for (const char* p : {"anthropic", "gemini", "openai"})
    EXPECT_EQ(dump_json(status(p)), R"({"isSet":false,"maskedKey":null})") << p;
  EXPECT_EQ(get_llm_api_key(app.app, LLMProvider::OpenAI).error(),
            "OpenAI API key not configured. Please add your API key in Settings.");
  for (auto p : kAllProviders) EXPECT_FALSE(has_api_key(app.app, p));
}

TEST_F(ApiKeys, ClearDeletesTheEntryAndEmptiesTheSetting) {
  app.sign_in();
  set_key("anthropic", kAnthropicKey);
  ok("clear_llm_api_key", {{"provider", "anthropic"}});
  EXPECT_EQ(setting("anthropic_api_key_vault_id"), "");  // emptied, not deleted
  EXPECT_EQ(vault_rows("anthropic"), 0);
  EXPECT_FALSE(has_api_key(app.app, LLMProvider::Anthropic));
  EXPECT_EQ(dump_json(status("anthropic")), R"({"isSet":false,"maskedKey":null})");

  // A provider that never had a key: no failure, no row made up, the line logged.
  ok("clear_llm_api_key", {{"provider", "openai"}});
  EXPECT_EQ(setting("openai_api_key_vault_id"), std::nullopt);
  EXPECT_EQ(setting("gemini_api_key_vault_id"), "");
  ok("clear_llm_api_key", {{"provider", "gemini"}});
  EXPECT_EQ(setting("gemini_api_key_vault_id"), "");
  EXPECT_TRUE(logs.text().find("🗑️ [Settings] Cleared OpenAI API key") != std::string::npos);

  // An entry already gone does not stop the clearing.
  set_key("gemini", kGeminiKey);
  ok("vault_delete_credential", {{"vaultId", setting("gemini_api_key_vault_id").value()}});
  ok("clear_llm_api_key", {{"provider", "gemini"}});
  EXPECT_EQ(setting("gemini_api_key_vault_id"), "");
}

TEST_F(ApiKeys, StoringWaitsForTheCleanUpsReferenceLock) {
  app.sign_in();
  std::unique_lock hold(vault::reference_lock());
  auto setting_call = std::async(std::launch::async, [&] {
    return app.call("set_llm_api_key", {{"provider", "openai"}, {"apiKey", kOpenAIKey}});
  });
  EXPECT_EQ(setting_call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(vault_rows("openai"), 0);
  hold.unlock();
  EXPECT_TRUE(setting_call.get());
  EXPECT_EQ(get_llm_api_key(app.app, LLMProvider::OpenAI).value(), kOpenAIKey);
}

// ---- active model ----

class ActiveModel : public ApiKeys {
 protected:
  Json active() { return ok("get_active_model"); }
  // Names a vault entry for the provider without going through the vault (the presence check
  // reads only the setting).
  void mark_key(const std::string& provider) { put_setting(provider + "_api_key_vault_id", "some-vault-id"); }
  size_t count(const std::string& needle) {
    std::string t = logs.text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(ActiveModel, FreshInstallationChoosesStoresAndLogsTheDefault) {
  mark_key("gemini");
  EXPECT_EQ(dump_json(active()), R"({"provider":"gemini","model":"gemini-2.5-flash"})");
  EXPECT_EQ(setting("active_model"), R"({"provider":"gemini","model":"gemini-2.5-flash"})");
  EXPECT_EQ(count("INFO  quillora_tallisen::commands::settings] ✨ [Settings] Selecting default for Google Gemini: "
                  "Gemini 2.5 Flash"),
            1u);
  EXPECT_EQ(count("Stored model"), 0u);
}

TEST_F(ActiveModel, StoredModelWithoutKeyIsReplacedByTheFirstProviderWithOne) {
  mark_key("gemini");
  mark_key("openai");
  put_setting("active_model", R"({"provider":"anthropic","model":"claude-opus-4-1-20250805"})");
  EXPECT_EQ(dump_json(active()), R"({"provider":"gemini","model":"gemini-2.5-flash"})");
  EXPECT_EQ(setting("active_model"), R"({"provider":"gemini","model":"gemini-2.5-flash"})");
  EXPECT_EQ(count("WARN  quillora_tallisen::commands::settings] ⚠️ [Settings] Stored model Claude Opus 4.1 has no "
                  "API key - reselecting valid default"),
            1u);
  EXPECT_EQ(count("INFO  quillora_tallisen::commands::settings] ✅ [Settings] Updated active model to Gemini 2.5 Flash"),
            1u);
}

TEST_F(ActiveModel, StoredModelWithKeyIsAnsweredUnchanged) {
  mark_key("anthropic");
  mark_key("openai");
  put_setting("active_model", R"( {"model":"o3","provider":"openai"} )");
  EXPECT_EQ(dump_json(active()), R"({"provider":"openai","model":"o3"})");
  EXPECT_EQ(setting("active_model"), R"( {"model":"o3","provider":"openai"} )");  // nothing written
  EXPECT_EQ(count("[Settings]"), 0u);
}

TEST_F(ActiveModel, WithoutAnyKeyEveryReadWarnsAndWritesTheBuiltInDefault) {
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(dump_json(active()), R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");
  EXPECT_EQ(setting("active_model"), R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})");
  EXPECT_EQ(count("WARN  quillora_tallisen::commands::settings] ⚠️ [Settings] No API keys configured - using "
                  "hardcoded default"),
            2u);
  EXPECT_EQ(count("Stored model Claude Sonnet 4.5 has no API key"), 1u);  // the second read found it stored
}

TEST_F(ActiveModel, DefaultOrderIsAnthropicGeminiOpenAI) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"openai"}, R"({"provider":"openai","model":"gpt-4.1-mini"})"},
      {{"openai", "gemini"}, R"({"provider":"gemini","model":"gemini-2.5-flash"})"},
      {{"openai", "gemini", "anthropic"}, R"({"provider":"anthropic","model":"claude-sonnet-4-5-20250929"})"},
  };
  for (const auto& [keys, expected] : cases) {
    for (const char* p : {"anthropic", "gemini", "openai"}) put_setting(std::string(p) + "_api_key_vault_id", "");
    for (const auto& k : keys) mark_key(k);
    ASSERT_TRUE(db::open_app_database()->execute("DELETE FROM app_settings WHERE key = 'active_model'"));
    EXPECT_EQ(dump_json(active()), expected);
  }
}

TEST_F(ActiveModel, UnreadableStoredValueFailsUntilSetAgain) {
  mark_key("openai");
  for (const char* bad : {R"({"provider":"openai","model":"o3"} x)", R"({"provider":"gemini","model":"o3"})", "nope"}) {
    put_setting("active_model", bad);
    for (int i = 0; i < 2; ++i) {
      std::string e = err("get_active_model");
      EXPECT_TRUE(e.starts_with("Failed to parse active model: ")) << e;
    }
    EXPECT_EQ(setting("active_model"), bad);
  }
  EXPECT_EQ(err("get_active_model"),
            "Failed to parse active model: " + model_from_json_text("nope").error());

  app.sign_in();
  ok("set_active_model", {{"model", {{"provider", "openai"}, {"model", "gpt-4.1"}}}});
  EXPECT_EQ(dump_json(active()), R"({"provider":"openai","model":"gpt-4.1"})");
}

TEST_F(ActiveModel, SetStoresAModelWithoutKeyThatTheNextReadReplaces) {
  app.sign_in();
  mark_key("openai");
  EXPECT_EQ(ok("set_active_model", {{"model", {{"provider", "gemini"}, {"model", "gemini-2.5-pro"}}}}), Json(nullptr));
  EXPECT_EQ(setting("active_model"), R"({"provider":"gemini","model":"gemini-2.5-pro"})");
  EXPECT_EQ(count("[Settings]"), 0u);
  EXPECT_EQ(dump_json(active()), R"({"provider":"openai","model":"gpt-4.1-mini"})");
  EXPECT_EQ(err("set_active_model", {{"model", {{"provider", "gemini"}}}}),
            "invalid args `model` for command `set_active_model`: missing field `model`");
}

TEST_F(ActiveModel, WebAppAddressComesFromTheConfiguration) {
  EXPECT_EQ(ok("get_web_app_url"), Json("https://w.test"));
}

}  // namespace
