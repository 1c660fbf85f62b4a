/*
 * Keeps each provider's API key in the credential vault and only the vault entry's id in the app
 * settings. Storing writes the vault entry and then the setting; reading follows the setting's id
 * back to the vault; clearing removes the entry and then the setting. The calls that set, clear or
 * report on a key need a signed-in user, and the report carries a masked form of the key.
 */
#include "llm/api_keys.hpp"

#include "account/auth_state.hpp"
#include "db/app_settings.hpp"
#include "db/database.hpp"
#include "logging/log.hpp"
#include "vault/credential_vault.hpp"

namespace quillora::llm {

namespace {

constexpr const char* kApiKeysTarget = "quillora_tallisen::commands::settings";
constexpr std::string_view kBullets = "••••••••";

// The non-empty vault id that the provider's setting holds; nothing for no row, NULL, "" or a
// statement that fails.
std::optional<std::string> stored_vault_id(db::Connection& conn, LLMProvider provider) {
  auto value = db::read_nonempty_setting(conn, api_key_setting(provider));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Shared by both ways a lookup can come up empty: no stored id, or an id for which the vault gives
// no key.
std::string not_configured(LLMProvider provider) {
  return fmt::format("{} API key not configured. Please add your API key in Settings.",
                     provider_display_name(provider));
}

// Byte length of the UTF-8 character that starts with this byte (valid text assumed).
size_t char_length(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xE2, the first byte of a bullet, masked with
  // 0xF0 gives 0xE0, so 3.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

Status require_signed_in(account::AuthState& auth) {
  if (!auth.current_user_id.get()) return fail("Not authenticated");
  return {};
}

std::string api_key_setting(LLMProvider p) { return fmt::format("{}_api_key_vault_id", provider_text(p)); }

std::string mask_api_key(std::string_view key) {
  // The views collected below point into this string, so it must outlive them.
  std::string text = lossy_utf8(key);
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < text.size();) {
    // The cap keeps the last view inside the text, and a length of at least 1 keeps the loop
    // moving.
    size_t n = std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
    chars.emplace_back(text.data() + i, n);
    i += n;
  }
  // Eight characters would be shown whole by the first four plus the last four, so nine is the
  // shortest key shown in part. "abcdefghijkl" becomes "abcd••••••••ijkl"; the bullet count is
  // fixed and does not tell the key's length.
  if (chars.size() < 9) return std::string(kBullets);
  std::string out;
  for (size_t i = 0; i < 4; ++i) out += chars[i];
  out += kBullets;
  for (size_t i = chars.size() - 4; i < chars.size(); ++i) out += chars[i];
  return out;
}

Json ApiKeyStatus::to_json() const {
  Json j = Json::object();
  j["isSet"] = is_set;
  j["maskedKey"] = or_null(masked_key);
  return j;
}

Status set_llm_api_key(account::AuthState& auth, LLMProvider provider, std::string_view api_key) {
  QT_TRY_VOID(require_signed_in(auth));
  std::string_view prefix = api_key_prefix(provider);
  if (!api_key.starts_with(prefix))
    return fail(fmt::format("Invalid API key format. {} keys should start with '{}'", provider_display_name(provider),
                            prefix));
  // Counts bytes, prefix included.
  if (api_key.size() < kMinApiKeyLength) return fail("API key appears to be too short");
  QT_TRY(auto vault, vault::CredentialVault::open());
  // The clean-up must not see the new entry before the setting names it.
  vault::ReferenceGuard guard;
  // The entry is stored before the setting is written, because its id is the value the setting
  // receives.
  auto id = vault.store_credential(api_key, provider_text(provider),
                                   fmt::format("{} API Key", provider_display_name(provider)), std::nullopt);
  if (!id) return fail("Failed to store API key: " + id.error());
  QT_TRY(auto conn, db::open_app_database());
  auto stored = db::write_setting(conn, api_key_setting(provider), *id);
  if (!stored) return fail("Failed to update settings: " + stored.error());
  LOG_INFO(kApiKeysTarget, "✅ [Settings] Stored {} API key in vault", provider_display_name(provider));
  return {};
}

Result<ApiKeyStatus> get_llm_api_key_status(account::AuthState& auth, LLMProvider provider) {
  QT_TRY_VOID(require_signed_in(auth));
  QT_TRY(auto conn, db::open_app_database());
  auto vault_id = stored_vault_id(conn, provider);
  // No stored id is a normal answer, not an error, and the vault is not opened for it. A vault
  // that gives no key for the id is answered the same way below.
  if (!vault_id) return ApiKeyStatus{};
  QT_TRY(auto vault, vault::CredentialVault::open());
  auto key = vault.get_credential(*vault_id);
  if (!key) return ApiKeyStatus{};
  return ApiKeyStatus{true, mask_api_key(*key)};
}

Status clear_llm_api_key(account::AuthState& auth, LLMProvider provider) {
  QT_TRY_VOID(require_signed_in(auth));
  QT_TRY(auto conn, db::open_app_database());
  // If the vault cannot be opened, the call returns here with the setting untouched, so the id is
  // still there for another try.
  if (auto vault_id = stored_vault_id(conn, provider)) {
    QT_TRY(auto vault, vault::CredentialVault::open());
    (void)vault.delete_credential(*vault_id);  // an entry already gone is no failure
  }
  // Runs without a stored id too, so clearing twice succeeds.
  auto cleared = db::clear_settings(conn, {api_key_setting(provider)});
  if (!cleared) return fail("Failed to clear settings: " + cleared.error());
  LOG_INFO(kApiKeysTarget, "🗑️ [Settings] Cleared {} API key", provider_display_name(provider));
  return {};
}

Result<std::string> get_llm_api_key(const AppHandle&, LLMProvider provider) {
  QT_TRY(auto conn, db::open_app_database());
  auto vault_id = stored_vault_id(conn, provider);
  if (!vault_id) return fail(not_configured(provider));
  QT_TRY(auto vault, vault::CredentialVault::open());
  auto key = vault.get_credential(*vault_id);
  if (!key) return fail(not_configured(provider));
  return key;
}

// Looks only at the setting and does not open the vault: true means an id is stored, not that the
// key can be read. A database that cannot be opened counts as no key.
bool has_api_key(const AppHandle&, LLMProvider provider) {
  auto conn = db::open_app_database();
  return conn && stored_vault_id(*conn, provider).has_value();
}

}  // namespace quillora::llm
