#include "magic/model_access.hpp"

#include "db/database.hpp"
#include "logging/log.hpp"
#include "magic/catalogue.hpp"
#include "vault/credential_vault.hpp"

namespace quillora::magic {

using llm::LLMProvider;

Result<std::string> read_stored_api_key(LLMProvider provider) {
  const std::string missing =
      std::string(llm::provider_display_name(provider)) + " API key not configured. Please add your API key in Settings.";
  QT_TRY(auto conn, db::open_app_database());
  std::string vault_id;
  {
    auto st = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!st) return fail(missing);
    st->bind(1, std::string(llm::provider_text(provider)) + "_api_key_vault_id");
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return fail(missing);
    vault_id = st->column_text(0);
  }
  if (vault_id.empty()) return fail(missing);
  QT_TRY(auto vault, vault::CredentialVault::open());
  auto key = vault.get_credential(vault_id);
  if (!key) return fail(missing);
  return key;
}

Result<LLMProvider> detect_magic_provider(const KeyReader& api_key) {
  for (auto provider : llm::kAllProviders) {
    if (!api_key(provider)) continue;
    LOG_INFO(kTarget, "✅ [Magic] Using {} provider for magic operations", llm::provider_display_name(provider));
    return provider;
  }
  return fail("No LLM provider configured. Please add an API key in Settings to use magic operations.");
}

namespace {

// Stands in until the provider clients are part of the build.
class UnavailableClient : public ModelClient {
 public:
  explicit UnavailableClient(LLMProvider p) : provider_(p) {}
  Task<Result<ModelAnswer>> send_message(std::vector<Json>, std::optional<std::vector<Json>>,
                                         std::optional<std::string>, std::optional<Json>,
                                         CancellationToken) override {
    co_return fail(std::string(llm::provider_display_name(provider_)) + " client is not available in this build");
  }

 private:
  LLMProvider provider_;
};

}  // namespace

const MagicServices& default_services() {
  static const MagicServices services{
      &read_stored_api_key,
      [](LLMProvider provider, std::string, RequestOverride) -> std::unique_ptr<ModelClient> {
        return std::make_unique<UnavailableClient>(provider);
      },
  };
  return services;
}

}  // namespace quillora::magic
