/*
 * Builds Messages API requests from a conversation and reads the responses back into text,
 * thoughts and tool uses. The body from build_body goes into build_request, and the response to
 * that request goes to read_response, which checks the status and the JSON before parse_response
 * walks the content blocks. Nothing here sends the request. Key, model and endpoint are set once
 * in the constructor, and the request methods just read them.
 */
#include "llm/claude_client.hpp"

#include "llm/conversions.hpp"
#include "logging/log.hpp"
#include "runtime/settings.hpp"

namespace quillora::llm {
namespace {

constexpr const char* kTarget = "quillora_tallisen::llm::claude_client";

// The file names of "--- File: {name} ---" text blocks of one message.
std::vector<std::string> file_names(const Json& blocks) {
  // A block that starts "--- File: a.txt ---" gives "a.txt". The name ends at the first " ---"
  // after the prefix, and a block without that ending adds no name.
  constexpr std::string_view kPrefix = "--- File: ";
  std::vector<std::string> names;
  for (const auto& block : blocks) {
    if (string_member(block, "type") != "text") continue;
    auto text = string_member(block, "text");
    if (!text || !text->starts_with(kPrefix)) continue;
    auto rest = text->substr(kPrefix.size());
    auto end = rest.find(" ---");
    if (end != std::string_view::npos) names.emplace_back(rest.substr(0, end));
  }
  return names;
}

}  // namespace

// The base address is read once here, so a later change of the setting does not move an existing
// client.
ClaudeClient::ClaudeClient(std::string api_key)
    : api_key_(std::move(api_key)), model_(kClaudeModel), endpoint_(settings::anthropic_base_url() + "/v1/messages") {}

Json ClaudeClient::build_body(const std::vector<Json>& messages, const std::optional<std::vector<Json>>& tools,
                              const std::optional<std::string>& system_prompt, const std::optional<Json>& tool_choice,
                              const RequestOverrides& overrides) const {
  Json body = Json::object();
  // An override replaces the client's model for this body alone; model_ stays as it was.
  body["model"] = overrides.model.value_or(model_);
  body["max_tokens"] = overrides.max_tokens.value_or(4096);
  body["messages"] = messages;
  if (system_prompt) body["system"] = *system_prompt;
  if (overrides.temperature) body["temperature"] = *overrides.temperature;
  // An empty tool list is treated like an absent one and leaves the key out, while a system prompt
  // that is present but empty is still written.
  if (tools && !tools->empty()) body["tools"] = *tools;
  if (tool_choice) body["tool_choice"] = *tool_choice;
  return body;
}

http::Request ClaudeClient::build_request(const Json& body) const {
  http::Request r;
  r.method = "POST";
  r.url = endpoint_;
  r.headers = {{"Content-Type", "application/json"}, {"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
  r.body = body_text(body);
  return r;
}

void ClaudeClient::log_request(const std::vector<Json>& messages, const std::optional<std::vector<Json>>& tools,
                               const std::optional<Json>& tool_choice) const {
  LOG_INFO(kTarget, "🚀 Claude API Request:");
  LOG_INFO(kTarget, "📊 Tools: {} available", tools ? tools->size() : 0);
  if (tool_choice) LOG_INFO(kTarget, "🎯 Forced tool choice: {}", dump_json(*tool_choice));
  LOG_INFO(kTarget, "📜 Conversation ({} messages):", messages.size());
  // Leaves before the loop when the lines would not be shown, which saves scanning each message
  // for file names and building its preview.
  if (!log::enabled(log::Level::Info, kTarget)) return;
  for (const auto& m : messages) {
    auto role = string_member(m, "role");
    const Json* content = member(m, "content");
    if (!role || !content) continue;
    if (content->is_string()) {
      LOG_INFO(kTarget, "  └─ {}: \"{}\"", *role, preview(content->get_ref<const std::string&>()));
    } else if (content->is_array()) {
      auto names = file_names(*content);
      if (!names.empty())
        LOG_INFO(kTarget, "  └─ {}: [message + {} files: {}]", *role, names.size(), fmt::join(names, ", "));
      else
        LOG_INFO(kTarget, "  └─ {}: [complex content with {} items]", *role, content->size());
    }
  }
}

Result<ClaudeAnswer> ClaudeClient::parse_response(const Json& answer) {
  ClaudeAnswer out;
  const Json* content = member(answer, "content");
  // An answer without a content list counts as an empty success: no text, no thoughts, no tool
  // uses.
  if (!content || !content->is_array()) return out;
  static constexpr std::string_view kThoughtStarts[] = {"Let me think", "I need to", "First, I'll"};
  for (const auto& block : *content) {
    if (string_member(block, "type") != "text") continue;
    auto text = string_member(block, "text");
    if (!text) continue;
    // The opening words are compared after leading white space is skipped, but the block is stored
    // untrimmed. "  Let me think..." therefore counts as a thought and keeps its two spaces. Plain
    // blocks are joined without a separator, while a later thought replaces an earlier one.
    auto start = trim_start_white_space(*text);
    bool thought = false;
    for (auto p : kThoughtStarts) thought = thought || start.starts_with(p);
    if (thought)
      out.thoughts = std::string(*text);
    else
      out.content.append(*text);
  }
  // Tool uses keep the order of their blocks. The first one without an id, name or input fails the
  // whole answer, including text already gathered above.
  for (const auto& block : *content) {
    if (string_member(block, "type") != "tool_use") continue;
    auto id = string_member(block, "id");
    if (!id) return fail("Tool use block missing id");
    auto name = string_member(block, "name");
    if (!name) return fail("Tool use block missing name");
    const Json* input = member(block, "input");
    if (!input) return fail("Tool use block missing input");
    LOG_INFO(kTarget, "🔧 Found tool call: {} (id: {})", *name, *id);
    out.tool_uses.push_back({std::string(*id), std::string(*name), *input});
  }
  return out;
}

Result<ClaudeAnswer> ClaudeClient::read_response(const http::Response& response, Json* raw) {
  if (response.status < 200 || response.status > 299) return fail("API request failed: " + response.body);
  auto parsed = parse_json(response.body);
  if (!parsed) return fail("Failed to parse JSON: " + parsed.error());
  auto answer = parse_response(*parsed);
  // The parsed JSON can be moved out because the answer holds its own copies of the strings and
  // inputs. On failure the caller's raw value is left untouched.
  if (answer && raw) *raw = std::move(*parsed);
  return answer;
}

std::vector<Json> ClaudeClient::build_assistant_content(const std::string& text,
                                                        const std::vector<ClaudeToolUse>& tool_uses) {
  return assistant_blocks(text, tool_uses);
}

}  // namespace quillora::llm
