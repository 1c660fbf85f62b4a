#pragma once
// The Anthropic Messages API: the conversation goes out unchanged, the answer comes back as text,
// thoughts and tool uses.
#include <optional>
#include <string>
#include <vector>

#include "llm/client.hpp"
#include "runtime/http_client.hpp"

namespace quillora::llm {

inline constexpr const char* kClaudeModel = "claude-sonnet-4-20250514";

// One requested tool call, field for field a ToolCall.
using ClaudeToolUse = ToolCall;

struct ClaudeAnswer {
  std::string content;
  std::optional<std::string> thoughts;
  std::vector<ClaudeToolUse> tool_uses;
};

class ClaudeClient {
 public:
  // Fixed model; endpoint = the Anthropic base address + "/v1/messages".
  explicit ClaudeClient(std::string api_key);

  const std::string& model() const { return model_; }
  const std::string& endpoint() const { return endpoint_; }

  // The request body (keys in ascending order on the wire).
  Json build_body(const std::vector<Json>& messages, const std::optional<std::vector<Json>>& tools,
                  const std::optional<std::string>& system_prompt, const std::optional<Json>& tool_choice,
                  const RequestOverrides& overrides) const;
  // The request: POST to the endpoint with the three headers.
  http::Request build_request(const Json& body) const;

  // The request summary lines (tools, forced choice, conversation previews).
  void log_request(const std::vector<Json>& messages, const std::optional<std::vector<Json>>& tools,
                   const std::optional<Json>& tool_choice) const;

  // Status check, body parse and answer parse of one response.
  static Result<ClaudeAnswer> read_response(const http::Response& response, Json* raw);
  // The text and tool passes over "content".
  static Result<ClaudeAnswer> parse_response(const Json& answer);

  static std::vector<Json> build_assistant_content(const std::string& text,
                                                   const std::vector<ClaudeToolUse>& tool_uses);

 private:
  std::string api_key_;
  std::string model_;
  std::string endpoint_;
};

// The tool schema clean-up: drops oneOf/anyOf/allOf, folds type lists and unknown types.
Json sanitize_claude_schema(const Json& schema, bool top_level);

class ClaudeProvider final : public LLMClient {
 public:
  explicit ClaudeProvider(ClaudeClient client) : client_(std::move(client)) {}

  Task<Result<LLMResponse>> send_message(std::vector<Json> messages, std::optional<std::vector<Json>> tools,
                                         std::optional<std::string> system_prompt, std::optional<Json> tool_choice,
                                         CancelReceiver cancel, RequestOverrides overrides = {}) override;
  std::vector<Json> convert_tools(const std::vector<ToolSpec>& tools) const override;
  std::vector<Json> build_assistant_content(const std::string& text,
                                            const std::vector<ToolCall>& tool_calls) const override;
  LLMModel model() const override;
  LLMProvider provider() const override { return LLMProvider::Anthropic; }

  const ClaudeClient& client() const { return client_; }

 private:
  ClaudeClient client_;
};

}  // namespace quillora::llm
