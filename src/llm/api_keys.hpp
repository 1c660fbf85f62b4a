#pragma once
// One API key per provider: the key itself lives in the credential vault, `app_settings` holds only
// the vault id under "<provider>_api_key_vault_id". Nothing here goes to the network and no key,
// masked or not, is ever logged.
#include <optional>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "llm/provider.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::account {
struct AuthState;
}

namespace quillora::llm {

// The fixed start of each provider's keys: "sk-ant-", "AIza", "sk-".
constexpr std::string_view api_key_prefix(LLMProvider p) {
  switch (p) {
    case LLMProvider::Anthropic: return "sk-ant-";
    case LLMProvider::Gemini: return "AIza";
    case LLMProvider::OpenAI: return "sk-";
  }
  return "sk-";
}

inline constexpr size_t kMinApiKeyLength = 20;

// "anthropic_api_key_vault_id", "gemini_api_key_vault_id", "openai_api_key_vault_id".
std::string api_key_setting(LLMProvider p);

// For display only: "••••••••" for fewer than 9 characters, else the first four, eight bullets
// and the last four (whole characters).
std::string mask_api_key(std::string_view key);

struct ApiKeyStatus {
  bool is_set = false;
  std::optional<std::string> masked_key;

  // {"isSet","maskedKey"}
  Json to_json() const;
};

// "Not authenticated" when nobody is signed in (the lock is held for the check alone).
Status require_signed_in(account::AuthState& auth);

// The page's commands; each fails with "Not authenticated" when nobody is signed in.
// Stores the key as a new vault entry and names it in the settings (the previous entry stays for
// the vault's clean-up).
Status set_llm_api_key(account::AuthState& auth, LLMProvider provider, std::string_view api_key);
// A settings value naming a vault entry that cannot be read counts as not set.
Result<ApiKeyStatus> get_llm_api_key_status(account::AuthState& auth, LLMProvider provider);
// Deletes the vault entry (a failing delete is ignored) and empties the setting.
Status clear_llm_api_key(account::AuthState& auth, LLMProvider provider);

// The provider's key out of the vault for the clients, or
// "{display name} API key not configured. Please add your API key in Settings.".
Result<std::string> get_llm_api_key(const AppHandle& app, LLMProvider provider);

// Whether the settings name a vault entry for the provider's key; the vault is not opened.
bool has_api_key(const AppHandle& app, LLMProvider provider);

}  // namespace quillora::llm
