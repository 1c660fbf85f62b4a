#pragma once
// What a magic operation needs of the model providers: which providers have a stored API key, the
// key itself, and a client that sends one request with the operation's model, temperature and
// token limit. Both are replaceable (tests, other key stores) through `MagicServices`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/provider.hpp"
#include "models/chat_types.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::magic {

// The per-request settings that replace the client's own.
struct RequestOverride {
  std::string model;
  std::optional<float> temperature;
  uint32_t max_tokens = 0;
};

struct ModelAnswer {
  std::string text;
  std::vector<models::ToolCall> tool_calls;
  std::optional<std::string> thoughts;
};

class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // One whole answer; the error text is the failure's outermost message.
  virtual Task<Result<ModelAnswer>> send_message(std::vector<Json> messages, std::optional<std::vector<Json>> tools,
                                                 std::optional<std::string> system_prompt,
                                                 std::optional<Json> tool_choice, CancellationToken cancel) = 0;
};

using KeyReader = std::function<Result<std::string>(llm::LLMProvider)>;
using ClientFactory =
    std::function<std::unique_ptr<ModelClient>(llm::LLMProvider, std::string api_key, RequestOverride request)>;

// The providers' key reader and client maker. A `MagicServices` registered as a managed state
// replaces the defaults for the magic commands and feedback.
struct MagicServices {
  KeyReader api_key;
  ClientFactory make_client;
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

}  // namespace quillora::magic
