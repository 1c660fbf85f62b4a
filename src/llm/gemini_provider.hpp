#pragma once
// The Gemini generateContent client: the conversation becomes Gemini "contents", tool definitions
// become function declarations with cleaned parameter schemas.
#include <map>
#include <string>
#include <vector>

#include "llm/client.hpp"
#include "runtime/http_client.hpp"
#include "logging/redaction.hpp"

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

  Task<Outcome<LLMResponse>> send_message(LLMRequest request) override;

  const std::string& base_url() const { return base_url_; }
  // One tool definition per tool, in order: {"description", "name", "parameters"}, the schema
  // unchanged (it is cleaned when the declarations of a request are built).
  std::vector<Json> convert_tools(const std::vector<ToolSpec>& tools) const;
  // The request body and the request itself (the key travels in the address's query).
  Json build_body(const LLMRequest& request) const;
  http::Request build_request(const Json& body, const RequestOverrides& overrides) const;

 private:
  Task<Outcome<LLMResponse>> send_once(LLMRequest request);

  std::string api_key_;
  SecretSet secrets_;  // the key, and the user info and query values of the provider's address
  SecretHold held_;    // out of every log line while the client lives
  std::string base_url_;
};

}  // namespace quillora::llm
