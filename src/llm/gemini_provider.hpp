#pragma once
// The Gemini generateContent client: the conversation becomes Gemini "contents", tool definitions
// become function declarations with cleaned parameter schemas.
#include <map>
#include <string>
#include <vector>

#include "llm/client.hpp"
#include "runtime/http_client.hpp"

namespace quillora::llm {

inline constexpr const char* kGeminiModel = "gemini-2.5-flash";

// tool-use id -> tool name over the whole conversation; later blocks win.
using ToolNameMap = std::map<std::string, std::string, std::less<>>;
ToolNameMap collect_tool_names(const std::vector<Json>& messages);
std::vector<Json> build_gemini_contents(const std::vector<Json>& messages, const ToolNameMap& names);
std::vector<Json> build_function_declarations(const std::vector<Json>& tools);
// Cleans a parameter schema in place of what the service does not take.
void sanitize_gemini_schema(Json& schema);

// The answer's text and calls ("call_" + a new UUID per call), or the answer's error text.
struct GeminiAnswer {
  std::string content;
  std::vector<ToolCall> tool_calls;
};
Result<GeminiAnswer> parse_gemini_response(const Json& answer);

// The multi-line digests of the log: the conversation, and the tool-call list.
std::string gemini_conversation_digest(const std::vector<Json>& messages);
std::string gemini_tool_call_list(const std::vector<ToolCall>& calls);

class GeminiProvider final : public LLMClient {
 public:
  explicit GeminiProvider(std::string api_key);

  Task<Result<LLMResponse>> send_message(std::vector<Json> messages, std::optional<std::vector<Json>> tools,
                                         std::optional<std::string> system_prompt, std::optional<Json> tool_choice,
                                         CancelReceiver cancel, RequestOverrides overrides = {}) override;
  std::vector<Json> convert_tools(const std::vector<ToolSpec>& tools) const override;
  std::vector<Json> build_assistant_content(const std::string& text,
                                            const std::vector<ToolCall>& tool_calls) const override;
  LLMModel model() const override;
  LLMProvider provider() const override { return LLMProvider::Gemini; }

  const std::string& base_url() const { return base_url_; }
  // The request body and the request itself (the key travels in the address's query).
  Json build_body(const std::vector<Json>& messages, const std::optional<std::vector<Json>>& tools,
                  const std::optional<std::string>& system_prompt, const RequestOverrides& overrides) const;
  http::Request build_request(const Json& body, const RequestOverrides& overrides) const;

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
};

}  // namespace quillora::llm
