#pragma once
// The OpenAI Chat Completions client: the block-based conversation becomes role-based messages,
// tool definitions become function tools with cleaned schemas.
#include <string>
#include <vector>

#include "llm/client.hpp"
#include "runtime/http_client.hpp"

namespace quillora::llm {

inline constexpr const char* kOpenAIModel = "gpt-4.1-mini";

// At least two characters, beginning with "o3" or "o4".
bool is_o_series(std::string_view model_id);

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

  Task<Result<LLMResponse>> send_message(std::vector<Json> messages, std::optional<std::vector<Json>> tools,
                                         std::optional<std::string> system_prompt, std::optional<Json> tool_choice,
                                         CancelReceiver cancel, RequestOverrides overrides = {}) override;
  std::vector<Json> convert_tools(const std::vector<ToolSpec>& tools) const override;
  std::vector<Json> build_assistant_content(const std::string& text,
                                            const std::vector<ToolCall>& tool_calls) const override;
  LLMModel model() const override;
  LLMProvider provider() const override { return LLMProvider::OpenAI; }

  const std::string& endpoint() const { return endpoint_; }
  // The request body; the forced tool name, when the choice names one, is logged by the caller.
  Json build_body(const std::vector<Json>& messages, const std::optional<std::vector<Json>>& tools,
                  const std::optional<std::string>& system_prompt, const std::optional<Json>& tool_choice,
                  const RequestOverrides& overrides) const;
  http::Request build_request(const Json& body) const;

 private:
  std::string api_key_;
  std::string model_;
  std::string endpoint_;
};

}  // namespace quillora::llm
