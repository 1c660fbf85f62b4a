#pragma once
// What a magic operation needs of the model providers: which providers have a stored API key, the
// key itself, and the provider client. Both are replaceable (tests, other key stores) through
// `MagicServices`; the operation's model, temperature and token limit go with each request as the
// client's per-request overrides, and every request is bounded in time.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "llm/client.hpp"
#include "llm/provider.hpp"
#include "runtime/result.hpp"

namespace quillora::magic {

using KeyReader = std::function<Result<std::string>(llm::LLMProvider)>;
using ClientFactory = std::function<std::unique_ptr<llm::LLMClient>(llm::LLMProvider, std::string api_key)>;

// How long one magic request may take, from sending it to the end of the answer: far above any
// real answer, so that only a provider that accepted the request and never answers reaches it.
inline constexpr std::chrono::milliseconds kMagicRequestTimeLimit = std::chrono::minutes(5);

// The providers' key reader and client maker. A `MagicServices` registered as a managed state
// replaces the defaults for the magic commands and feedback.
struct MagicServices {
  KeyReader api_key;
  ClientFactory make_client;
  std::chrono::milliseconds request_time_limit = kMagicRequestTimeLimit;
};

// The stored API key of a provider: the vault id under "<provider>_api_key_vault_id" in
// app_settings, decrypted from the vault. A missing, empty or unreadable entry gives
// "<display name> API key not configured. Please add your API key in Settings."; a vault that
// cannot be opened gives the vault's error text.
Result<std::string> read_stored_api_key(llm::LLMProvider provider);

// The first of anthropic, gemini, openai with a usable key (the key itself is dropped).
Result<llm::LLMProvider> detect_magic_provider(const KeyReader& api_key);

// The stored keys and the provider clients of the program.
const MagicServices& default_services();

// The per-request settings of an operation. The temperature goes out as the decimal the 32-bit
// value stands for (0.3, not 0.30000001192092896).
llm::RequestOverrides request_overrides(std::string model_id, std::optional<float> temperature, uint32_t max_tokens);

}  // namespace quillora::magic
