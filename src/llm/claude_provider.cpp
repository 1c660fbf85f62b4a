#include "llm/claude_client.hpp"
#include "llm/conversions.hpp"
#include "logging/log.hpp"

namespace quillora::llm {
namespace {

constexpr const char* kTarget = "quillora_tallisen::llm::claude_provider";
constexpr const char* kClientTarget = "quillora_tallisen::llm::claude_client";

bool is_known_type(std::string_view t) {
  for (std::string_view k : {"string", "number", "integer", "boolean", "array", "object", "null"})
    if (t == k) return true;
  return false;
}

}  // namespace

Json sanitize_claude_schema(const Json& schema, bool top_level) {
  if (schema.is_array()) {
    Json out = Json::array();
    for (const auto& e : schema) out.push_back(sanitize_claude_schema(e, false));
    return out;
  }
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  for (const std::string& key : sorted_keys(schema)) {
    const Json& v = schema.at(key);
    if (key == "oneOf" || key == "anyOf" || key == "allOf") {
      if (top_level)
        LOG_WARN(kTarget, "⚠️ Removing '{}' from top-level schema (not supported by Claude API)", key);
      else
        LOG_WARN(kTarget, "⚠️ Removing '{}' from nested schema (may cause issues)", key);
    } else if (key == "type" && v.is_string()) {
      const auto& t = v.get_ref<const std::string&>();
      if (is_known_type(t)) {
        out[key] = v;
      } else {
        if (t != "file") LOG_WARN(kTarget, "⚠️ Unknown JSON Schema type '{}', defaulting to 'string'", t);
        out[key] = "string";
      }
    } else if (key == "type" && v.is_array() && v.size() > 1) {
      Json single = "string";
      for (const auto& e : v)
        if (!(e.is_string() && e.get_ref<const std::string&>() == "null")) {
          single = e;
          break;
        }
      LOG_WARN(kTarget, "⚠️ Converting multi-type array {} to single type", dump_json(v));
      out[key] = std::move(single);
    } else if (key == "properties" && v.is_object()) {
      Json props = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) props[it.key()] = sanitize_claude_schema(it.value(), false);
      out[key] = std::move(props);
    } else if (key == "items" || key == "additionalProperties") {
      out[key] = sanitize_claude_schema(v, false);
    } else {
      out[key] = v;
    }
  }
  return out;
}

Task<Result<LLMResponse>> ClaudeProvider::send_message(std::vector<Json> messages,
                                                       std::optional<std::vector<Json>> tools,
                                                       std::optional<std::string> system_prompt,
                                                       std::optional<Json> tool_choice, CancelReceiver cancel,
                                                       RequestOverrides overrides) {
  // The signal races the whole exchange: building, sending, reading and parsing.
  if (cancel.changed().is_cancelled()) co_return fail(cancel_text(cancel));
  Json body = client_.build_body(messages, tools, system_prompt, tool_choice, overrides);
  client_.log_request(messages, tools, tool_choice);
  http::Request request = client_.build_request(body);
  std::string url = request.url;
  auto ex = co_await exchange(std::move(request), cancel, CancelScope::WholeExchange);
  if (ex.cancelled) co_return fail(cancel_text(cancel));
  if (!ex.response) {
    std::string cause = without_secrets(ex.response.error(), url, "");
    if (ex.head_status == 0) co_return fail("Request failed: " + cause);
    if (ex.head_status < 200 || ex.head_status > 299) co_return fail("API request failed: Unknown error");
    co_return fail("Failed to read response: " + cause);
  }
  LLMResponse out;
  auto answer = ClaudeClient::read_response(*ex.response, &out.raw_response);
  if (!answer) co_return fail(answer.error());
  if (cancel.changed().is_cancelled()) co_return fail(cancel_text(cancel));
  LOG_INFO(kClientTarget, "✅ Claude API Response");
  LOG_INFO(kClientTarget, "📝 Content: \"{}\"", preview(answer->content));
  LOG_INFO(kClientTarget, "🔧 Tool Calls ({}):", answer->tool_uses.size());
  if (answer->tool_uses.empty()) LOG_INFO(kClientTarget, "  └─ None");
  for (const auto& t : answer->tool_uses) LOG_INFO(kClientTarget, "  └─ {}()", t.name);
  out.content = std::move(answer->content);
  out.thoughts = std::move(answer->thoughts);
  out.tool_calls = std::move(answer->tool_uses);
  co_return out;
}

std::vector<Json> ClaudeProvider::convert_tools(const std::vector<ToolSpec>& tools) const {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    Json def = Json::object();
    def["description"] = or_null(t.description);
    def["input_schema"] = sanitize_claude_schema(t.input_schema, true);
    def["name"] = t.name;
    out.push_back(std::move(def));
  }
  return out;
}

std::vector<Json> ClaudeProvider::build_assistant_content(const std::string& text,
                                                          const std::vector<ToolCall>& tool_calls) const {
  return ClaudeClient::build_assistant_content(text, tool_calls);
}

LLMModel ClaudeProvider::model() const {
  return LLMModel::from_id(LLMProvider::Anthropic, client_.model()).value_or(LLMModel{LLMProvider::Anthropic, 2});
}

}  // namespace quillora::llm
