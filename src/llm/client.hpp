#pragma once
// The one seam between callers that need a model answer and the three providers. A caller states
// what it asks for in one typed request: the conversation in one provider-neutral form (the roles
// and content blocks "text", "image", "document", "tool_use", "tool_result"), the system prompt,
// the tools as the desk or the operation describes them, the tool the model must call, per-request
// settings and the cancellation. Each provider turns that into its own request in its own file;
// answers come back as text, optional thoughts and tool calls.
#include <chrono>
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

namespace quillora::llm {

using models::ToolCall;

// A tool as a desk or an operation offers it to the model, in no provider's form.
struct ToolSpec {
  std::string name;                        // the name sent to the provider
  std::optional<std::string> description;  // JSON null when absent
  Json input_schema;                       // JSON Schema of the arguments
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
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

  // {"content": [{"text": T, "type": "text"}], "is_error": E, "tool_use_id": id, "type": "tool_result"};
  // a result is written as indented JSON with every object's members in ascending order.
  Json to_block() const;
};

// A per-request change of the model, the sampling temperature and the output token limit, for
// one-shot operations that pick their own. Chats never pass one: they keep each client's fixed
// model and generation settings. An absent member keeps the client's own value.
struct RequestOverrides {
  std::optional<std::string> model;   // a model id of this client's provider
  std::optional<double> temperature;  // sent as a JSON number, where the model takes one
  std::optional<uint32_t> max_tokens; // the output token limit
  bool empty() const { return !model && !temperature && !max_tokens; }
};

// One request: everything a call of `send_message` sends.
struct LLMRequest {
  std::vector<Json> messages;                // the conversation form, oldest first
  std::optional<std::string> system_prompt;  // sent as the provider's system instruction
  std::vector<ToolSpec> tools;               // none: the request offers no tools
  std::optional<std::string> forced_tool;    // the name of the tool the model must call
  RequestOverrides overrides;
  // A bound on the whole exchange; none: the call waits as long as the connection stays open.
  std::optional<std::chrono::milliseconds> time_limit;
  CancellationToken cancel;  // cancelling it ends the call with "API call cancelled by user"
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;

  // One request with the whole conversation, awaited whole; the returned task owns the request.
  // Failures carry their kind beside the provider's text: cancelled (the request's token),
  // timed_out (its time limit), refused (the provider answered with a status outside 2xx),
  // invalid (an answer that cannot be read), too_large, and other for transport failures. No text
  // carries the API key, in any of its forms.
  virtual Task<Outcome<LLMResponse>> send_message(LLMRequest request) = 0;

  // The model the client's requests use unless a request overrides it, and its provider.
  LLMModel model() const { return model_; }
  LLMProvider provider() const { return model_.provider; }

 protected:
  explicit LLMClient(LLMModel model) : model_(model) {}

 private:
  LLMModel model_;
};

// An answer's text and tool calls as the content blocks of an assistant turn, the same for every
// provider: a "text" block when the text is not empty, then one "tool_use" block per call.
std::vector<Json> assistant_content(const std::string& text, const std::vector<ToolCall>& tool_calls);

// The client of a provider, built from its API key alone; it uses the provider's built-in model.
std::unique_ptr<LLMClient> make_client(LLMProvider provider, std::string api_key);

}  // namespace quillora::llm
