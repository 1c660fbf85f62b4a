/*
 * Reads a provider's key from the settings and the vault, picks a provider by asking a key reader,
 * and turns an operation's settings into request overrides. `default_services` supplies the
 * built-in reader, but the choice takes the reader as an argument, so a replaced one works alike.
 */
#include "magic/model_access.hpp"

#include <fmt/format.h>

#include <charconv>

#include "db/app_settings.hpp"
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
  auto vault_id = db::read_nonempty_setting(conn, std::string(llm::provider_text(provider)) + "_api_key_vault_id");
  // The outer test catches a failed settings read, the inner one an absent id; the user sees the
  // same message for both.
  if (!vault_id || !*vault_id) return fail(missing);
  QT_TRY(auto vault, vault::CredentialVault::open());
  auto key = vault.get_credential(**vault_id);
  if (!key) return fail(missing);
  return key;
}

Result<LLMProvider> detect_magic_provider(const KeyReader& api_key) {
  for (auto provider : llm::kAllProviders) {
    // A failed key read only moves the search on to the next provider.
    if (!api_key(provider)) continue;
    LOG_INFO(kTarget, "✅ [Magic] Using {} provider for magic operations", llm::provider_display_name(provider));
    return provider;
  }
  return fail("No LLM provider configured. Please add an API key in Settings to use magic operations.");
}

const MagicServices& default_services() {
  static const MagicServices services{
      &read_stored_api_key,
      [](LLMProvider provider, std::string api_key) { return llm::make_client(provider, std::move(api_key)); },
  };
  return services;
}

llm::RequestOverrides request_overrides(std::string model_id, std::optional<float> temperature, uint32_t max_tokens) {
  llm::RequestOverrides o;
  o.model = std::move(model_id);
  if (temperature) {
    // The shortest text of the float is parsed again as a double; plain widening would keep the
    // 32-bit rounding error.
    std::string text = fmt::format("{}", *temperature);
    // The widened value stays if the text cannot be parsed.
    double value = *temperature;
    std::from_chars(text.data(), text.data() + text.size(), value);
    o.temperature = value;
  }
  o.max_tokens = max_tokens;
  return o;
}

}  // namespace quillora::magic
