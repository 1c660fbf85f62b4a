#pragma once
// The OpenAI Chat Completions client: the block-based conversation becomes role-based messages,
// tool definitions become function tools with cleaned schemas.
#include <string>
#include <vector>

#include "llm/client.hpp"
#include "llm/conversions.hpp"
#include "runtime/http_client.hpp"
#include "logging/redaction.hpp"

namespace quillora::llm {

inline constexpr const char* kOpenAIModel = "gpt-4.1-mini";

// At least two characters, beginning with "o3" or "o4": the system prompt goes out as the
// "developer" message and the output limit as "max_completion_tokens".
bool is_o_series(std::string_view model_id);
// The reasoning models (o1, o3, o4-mini and their dated forms) refuse any temperature but the
// default, so none is sent to them.
bool takes_no_temperature(std::string_view model_id);

// The conversation as OpenAI messages (the system prompt not included).
std::vector<Json> build_openai_messages(const std::vector<Json>& messages, std::string_view model_id);
// Cleans one tool schema in place.
void sanitize_openai_schema(Json& schema);

struct OpenAIAnswer {
  std::string content;
  std::vector<ToolCall> tool_calls;
};
Result<OpenAIAnswer> parse_openai_response(const Json& answer);

class OpenAIProvider final : public LLMClient {
 public:
  explicit OpenAIProvider(std::string api_key);

  Task<Outcome<LLMResponse>> send_message(LLMRequest request) override;

  const std::string& endpoint() const { return endpoint_; }
  // One function tool per tool, in order: {"function": {"description", "name", "parameters"},
  // "type": "function"}, the schema cleaned.
  std::vector<Json> convert_tools(const std::vector<ToolSpec>& tools) const;
  // The request body, with the request's tools as `tools`.
  Json build_body(const LLMRequest& request, const std::vector<Json>& tools) const;
  http::Request build_request(const Json& body) const;

 private:
  Task<Outcome<LLMResponse>> send_once(LLMRequest request);

  std::string api_key_;
  SecretSet secrets_;  // the key, and the user info and query values of the provider's address
  SecretHold held_;    // out of every log line while the client lives
  std::string endpoint_;
  ConvertedTools tools_;
};

}  // namespace quillora::llm
