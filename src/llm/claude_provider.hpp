#pragma once
// The Anthropic Messages API: the conversation goes out unchanged, the tools as Anthropic tool
// definitions with a schema clean-up, and the answer comes back as text, thoughts and tool uses.
#include <optional>
#include <string>
#include <vector>

#include "llm/client.hpp"
#include "llm/conversions.hpp"
#include "runtime/http_client.hpp"
#include "logging/redaction.hpp"

namespace quillora::llm {

inline constexpr const char* kClaudeModel = "claude-sonnet-4-20250514";

struct ClaudeAnswer {
  std::string content;
  std::optional<std::string> thoughts;
  std::vector<ToolCall> tool_uses;
};

// The tool schema clean-up: drops oneOf/anyOf/allOf, folds type lists and unknown types.
Json sanitize_claude_schema(const Json& schema, bool top_level);

class ClaudeProvider final : public LLMClient {
 public:
  // Fixed model; endpoint = the Anthropic base address + "/v1/messages".
  explicit ClaudeProvider(std::string api_key);

  Task<Outcome<LLMResponse>> send_message(LLMRequest request) override;

  const std::string& endpoint() const { return endpoint_; }

  // One tool definition per tool, in order: {"description", "input_schema", "name"}.
  std::vector<Json> convert_tools(const std::vector<ToolSpec>& tools) const;
  // The request body (keys in ascending order on the wire), with the request's tools as `tools`.
  Json build_body(const LLMRequest& request, const std::vector<Json>& tools) const;
  // The request: POST to the endpoint with the three headers.
  http::Request build_request(const Json& body) const;

  // Status check, body parse and answer parse of one response.
  static Outcome<ClaudeAnswer> read_response(const http::Response& response, Json* raw);
  // The text and tool passes over "content"; an answer without a "content" list is invalid.
  static Outcome<ClaudeAnswer> parse_response(const Json& answer);

 private:
  Task<Outcome<LLMResponse>> send_once(LLMRequest request);
  // The request summary lines (tools, forced choice, conversation previews).
  void log_request(const std::vector<Json>& messages, size_t tools, const std::optional<Json>& tool_choice) const;

  std::string api_key_;
  SecretSet secrets_;  // the key, and the user info and query values of the provider's address
  SecretHold held_;    // out of every log line while the client lives
  std::string endpoint_;
  ConvertedTools tools_;
};

}  // namespace quillora::llm
