#pragma once
// The one seam between callers that need a model answer and the three providers. A conversation
// travels in one provider-neutral form (the roles and content blocks "text", "image", "document",
// "tool_use", "tool_result"); each client translates it while it builds its request, and answers
// come back as text, optional thoughts and tool calls.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/cancel_signal.hpp"
#include "llm/provider.hpp"
#include "models/chat_types.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::llm {

using models::ToolCall;

// A tool as a desk offers it to the model: the fields the conversions read.
struct ToolSpec {
  std::string name;                        // the name sent to the provider
  std::optional<std::string> description;  // JSON null when absent
  Json input_schema;                       // JSON Schema of the arguments
};

// The result of one model call.
struct LLMResponse {
  std::string content;                  // "" when the answer has none
  std::vector<ToolCall> tool_calls;     // in the provider's order
  std::optional<std::string> thoughts;  // only the Anthropic client recognises thoughts
  Json raw_response;                    // the provider's whole parsed answer
};

// The record a "tool_result" block is written from.
struct ToolResultBlock {
  std::string tool_use_id;
  std::optional<std::string> error;
  std::optional<Json> result;

  // {"content": [{"text": T, "type": "text"}], "is_error": E, "tool_use_id": id, "type": "tool_result"}
  Json to_block() const;
};

// A per-request change of the model, the sampling temperature and the output token limit, for
// one-shot operations that pick their own. Chats never pass one: they keep each client's fixed
// model and generation settings. An absent member keeps the client's own value.
struct RequestOverrides {
  std::optional<std::string> model;   // a model id of this client's provider
  std::optional<double> temperature;  // sent as a JSON number
  std::optional<uint32_t> max_tokens; // the output token limit
  bool empty() const { return !model && !temperature && !max_tokens; }
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;

  // One request with the whole conversation, awaited whole. The returned task owns copies of all
  // its arguments. It fails with "API call cancelled by user" when the cancel flag becomes true,
  // and with "Unexpected cancellation signal" when the signal changes otherwise (or its sender goes).
  virtual Task<Result<LLMResponse>> send_message(std::vector<Json> messages,
                                                 std::optional<std::vector<Json>> tools,
                                                 std::optional<std::string> system_prompt,
                                                 std::optional<Json> tool_choice, CancelReceiver cancel,
                                                 RequestOverrides overrides = {}) = 0;

  // The desk's tools as this provider's tool definitions, one per tool, in order.
  virtual std::vector<Json> convert_tools(const std::vector<ToolSpec>& tools) const = 0;

  // An answer's text and tool calls as the content blocks of an assistant turn: a "text" block
  // when the text is not empty, then one "tool_use" block per call.
  virtual std::vector<Json> build_assistant_content(const std::string& text,
                                                    const std::vector<ToolCall>& tool_calls) const = 0;

  virtual LLMModel model() const = 0;
  virtual LLMProvider provider() const = 0;
};

// The client of a provider, built from its API key alone; it uses the provider's built-in model.
std::unique_ptr<LLMClient> make_client(LLMProvider provider, std::string api_key);

}  // namespace quillora::llm
