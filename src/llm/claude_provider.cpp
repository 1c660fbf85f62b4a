/*
 * Carries one request through the Messages API, from typed request to typed answer. The public
 * send_message wraps send_once, which converts the tools, builds and logs the body, awaits the
 * exchange, then checks and parses the response. Wrapping it this way passes each outcome through
 * one redaction step. The key and the secrets found in the address are gathered in the
 * constructor, before any request can be logged. Tool schemas are rewritten on the way out, while
 * messages go into the body as given.
 */
#include "llm/claude_provider.hpp"

#include "logging/log.hpp"
#include "runtime/settings.hpp"

namespace quillora::llm {
namespace {

constexpr const char* kClaudeTarget = "quillora_tallisen::llm::claude_provider";
// The request and answer lines keep the target of the Messages API layer.
constexpr const char* kClientTarget = "quillora_tallisen::llm::claude_client";

// Exact, case-sensitive match: "String" is unknown and would be folded to "string" by the schema
// clean-up.
bool is_known_type(std::string_view t) {
  for (std::string_view k : {"string", "number", "integer", "boolean", "array", "object", "null"})
    if (t == k) return true;
  return false;
}

// The file names of "--- File: {name} ---" text blocks of one message.
std::vector<std::string> file_names(const Json& blocks) {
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

// The forced choice in the Messages API's form.
Json tool_choice_of(const std::string& name) {
  Json choice = Json::object();
  choice["name"] = name;
  choice["type"] = "tool";
  return choice;
}

}  // namespace

// Rebuilds the schema recursively and leaves the input as it was. For example {"anyOf": [...],
// "type": ["null", "integer"]} becomes {"type": "integer"}. The top_level flag changes just the
// wording of the warnings, so nested calls pass false.
Json sanitize_claude_schema(const Json& schema, bool top_level) {
  // Covers "items" written as a list of schemas: each element is cleaned and the order is kept.
  if (schema.is_array()) {
    Json out = Json::array();
    for (const auto& e : schema) out.push_back(sanitize_claude_schema(e, false));
    return out;
  }
  // Scalars pass through, which lets "additionalProperties": false survive the recursive call
  // below.
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  // Sorted keys make the warnings come out in the same order however the schema was written.
  for (const std::string& key : sorted_keys(schema)) {
    const Json& v = schema.at(key);
    if (key == "oneOf" || key == "anyOf" || key == "allOf") {
      if (top_level)
        LOG_WARN(kClaudeTarget, "⚠️ Removing '{}' from top-level schema (not supported by Claude API)", key);
      else
        LOG_WARN(kClaudeTarget, "⚠️ Removing '{}' from nested schema (may cause issues)", key);
    } else if (key == "type" && v.is_string()) {
      const auto& t = v.get_ref<const std::string&>();
      if (is_known_type(t)) {
        out[key] = v;
      } else {
        // "file" becomes "string" without a warning; another unknown name, such as "date", becomes
        // "string" with one.
        if (t != "file") LOG_WARN(kClaudeTarget, "⚠️ Unknown JSON Schema type '{}', defaulting to 'string'", t);
        out[key] = "string";
      }
    } else if (key == "type" && v.is_array() && v.size() > 1) {
      // Takes the first entry that is not "null", so ["null", "integer"] gives "integer" and
      // ["string", "number"] gives "string". A list holding nothing but "null" keeps this default.
      // A list with a single entry does not come here and is copied as it stands.
      Json single = "string";
      for (const auto& e : v)
        if (!(e.is_string() && e.get_ref<const std::string&>() == "null")) {
          single = e;
          break;
        }
      LOG_WARN(kClaudeTarget, "⚠️ Converting multi-type array {} to single type", dump_json(v));
      out[key] = std::move(single);
    } else if (key == "properties" && v.is_object()) {
      Json props = Json::object();
      // The keys at this level are argument names, not schema keywords, so they are copied without
      // the checks above. An argument called "anyOf" or "type" is kept, and its value is cleaned
      // as a nested schema.
      for (auto it = v.begin(); it != v.end(); ++it) props[it.key()] = sanitize_claude_schema(it.value(), false);
      out[key] = std::move(props);
    } else if (key == "items" || key == "additionalProperties") {
      out[key] = sanitize_claude_schema(v, false);
    } else {
      // Other keywords, such as "required" or "description", are copied whole and not searched for
      // nested schemas.
      out[key] = v;
    }
  }
  return out;
}

// Members are initialised in the order the class declares them, and secrets_ is filled from
// api_key_, so the key must stay declared before it. If the built-in model id is not recognised,
// the client falls back to Anthropic index 2.
ClaudeProvider::ClaudeProvider(std::string api_key)
    : LLMClient(LLMModel::from_id(LLMProvider::Anthropic, kClaudeModel).value_or(LLMModel{LLMProvider::Anthropic, 2})),
      api_key_(std::move(api_key)),
      secrets_{api_key_},
      endpoint_(settings::anthropic_base_url() + "/v1/messages") {
  // The hold is taken last, once the set also contains the secrets of the address. Taken earlier,
  // it would be given the key alone.
  add_url_secrets(secrets_, endpoint_);
  held_ = SecretHold(secrets_);
}

std::vector<Json> ClaudeProvider::convert_tools(const std::vector<ToolSpec>& tools) const {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    Json def = Json::object();
    def["description"] = or_null(t.description);
    // The schema is cleaned for each tool separately, so the top-level warnings can appear once
    // per affected tool.
    def["input_schema"] = sanitize_claude_schema(t.input_schema, true);
    def["name"] = t.name;
    out.push_back(std::move(def));
  }
  return out;
}

Json ClaudeProvider::build_body(const LLMRequest& request, const std::vector<Json>& tools) const {
  const RequestOverrides& overrides = request.overrides;
  Json body = Json::object();
  // An override is used as given, without a check against the catalogue.
  body["model"] = overrides.model.value_or(std::string(model().model_id()));
  body["max_tokens"] = overrides.max_tokens.value_or(4096);
  body["messages"] = request.messages;
  if (request.system_prompt) body["system"] = *request.system_prompt;
  if (overrides.temperature) body["temperature"] = *overrides.temperature;
  // The key is left out when there are no tools. A forced tool is written on its own condition,
  // and its name is not compared with the list.
  if (!tools.empty()) body["tools"] = tools;
  if (request.forced_tool) body["tool_choice"] = tool_choice_of(*request.forced_tool);
  return body;
}

http::Request ClaudeProvider::build_request(const Json& body) const {
  http::Request r;
  r.method = "POST";
  r.url = endpoint_;
  r.headers = {{"Content-Type", "application/json"}, {"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
  r.body = body_text(body);
  return r;
}

void ClaudeProvider::log_request(const std::vector<Json>& messages, size_t tools,
                                 const std::optional<Json>& tool_choice) const {
  LOG_INFO(kClientTarget, "🚀 Claude API Request:");
  LOG_INFO(kClientTarget, "📊 Tools: {} available", tools);
  if (tool_choice) LOG_INFO(kClientTarget, "🎯 Forced tool choice: {}", dump_json(*tool_choice));
  LOG_INFO(kClientTarget, "📜 Conversation ({} messages):", messages.size());
  // The loop below scans blocks and builds previews, so it is skipped when Info lines are off for
  // this target.
  if (!log::enabled(log::Level::Info, kClientTarget)) return;
  for (const auto& m : messages) {
    auto role = string_member(m, "role");
    const Json* content = member(m, "content");
    if (!role || !content) continue;
    if (content->is_string()) {
      LOG_INFO(kClientTarget, "  └─ {}: \"{}\"", *role, preview(content->get_ref<const std::string&>()));
    } else if (content->is_array()) {
      auto names = file_names(*content);
      if (!names.empty())
        LOG_INFO(kClientTarget, "  └─ {}: [message + {} files: {}]", *role, names.size(), fmt::join(names, ", "));
      else
        LOG_INFO(kClientTarget, "  └─ {}: [complex content with {} items]", *role, content->size());
    }
  }
}

Outcome<ClaudeAnswer> ClaudeProvider::parse_response(const Json& answer) {
  ClaudeAnswer out;
  const Json* content = member(answer, "content");
  // A missing list is an error here, while an empty list is a valid answer with no text and no
  // tool uses.
  if (!content || !content->is_array())
    return fail(ErrorKind::invalid, "Invalid response: \"content\" is missing or not a list");
  static constexpr std::string_view kThoughtStarts[] = {"Let me think", "I need to", "First, I'll"};
  for (const auto& block : *content) {
    if (string_member(block, "type") != "text") continue;
    auto text = string_member(block, "text");
    if (!text) continue;
    // Trimmed for the comparison alone: the stored text keeps its leading white space. Given "Let
    // me think." and then "Done.", the first goes to thoughts and the second to content. A further
    // thought block would replace the first, whereas plain blocks are appended.
    auto start = trim_start_white_space(*text);
    bool thought = false;
    for (auto p : kThoughtStarts) thought = thought || start.starts_with(p);
    if (thought)
      out.thoughts = std::string(*text);
    else
      out.content.append(*text);
  }
  // A second pass, so text and tool uses may be interleaved in the answer. One incomplete tool use
  // fails the answer as a whole, so no partial list of calls reaches the caller.
  for (const auto& block : *content) {
    if (string_member(block, "type") != "tool_use") continue;
    auto id = string_member(block, "id");
    if (!id) return fail(ErrorKind::invalid, "Tool use block missing id");
    auto name = string_member(block, "name");
    if (!name) return fail(ErrorKind::invalid, "Tool use block missing name");
    const Json* input = member(block, "input");
    if (!input) return fail(ErrorKind::invalid, "Tool use block missing input");
    LOG_INFO(kClientTarget, "🔧 Found tool call: {} (id: {})", *name, *id);
    out.tool_uses.push_back({std::string(*id), std::string(*name), *input});
  }
  return out;
}

// The status is checked before the body is parsed, so an error page that is not JSON is still
// reported as refused, with its text.
Outcome<ClaudeAnswer> ClaudeProvider::read_response(const http::Response& response, Json* raw) {
  if (response.status < 200 || response.status > 299)
    return fail(ErrorKind::refused, "API request failed: " + response.body);
  auto parsed = parse_json(response.body);
  if (!parsed) return fail(ErrorKind::invalid, "Failed to parse JSON: " + parsed.error());
  auto answer = parse_response(*parsed);
  // The parsed value is moved only after a successful parse, which has already copied what it
  // needs from it.
  if (answer && raw) *raw = std::move(*parsed);
  return answer;
}

// Redaction happens after the inner task ends, so new return paths in send_once are covered
// without further work. Both coroutines use members of this object, so the client must outlive the
// returned task.
Task<Outcome<LLMResponse>> ClaudeProvider::send_message(LLMRequest request) {
  co_return redacted(co_await send_once(std::move(request)), secrets_);
}

Task<Outcome<LLMResponse>> ClaudeProvider::send_once(LLMRequest request) {
  // The token races the whole exchange: building, sending, reading and parsing.
  const CancellationToken cancel = request.cancel;
  // A request cancelled beforehand ends here, with nothing converted, logged or sent.
  if (cancel.is_cancelled()) co_return fail(ErrorKind::cancelled, kCancelledByUser);
  std::vector<Json> tools;
  if (!request.tools.empty()) tools = tools_.get(request.tools, [this](const auto& t) { return convert_tools(t); });
  Json body = build_body(request, tools);
  log_request(request.messages, tools.size(),
              request.forced_tool ? std::optional<Json>(tool_choice_of(*request.forced_tool)) : std::nullopt);
  http::Request http_request = build_request(body);
  http_request.timeout = request.time_limit;
  // Copied because the request is moved away on the next line, while the error texts below still
  // need the address removed.
  std::string url = http_request.url;
  // With WholeExchange the token can still stop the call while the body is being read.
  auto ex = co_await exchange(std::move(http_request), cancel, CancelScope::WholeExchange);
  // Tested before the response, because a cancelled exchange can also carry a transport error that
  // would otherwise be reported instead.
  if (ex.cancelled) co_return fail(ErrorKind::cancelled, kCancelledByUser);
  if (!ex.response) {
    const Error& e = ex.response.error();
    std::string cause = without_address(e.text, url);
    // Status 0 means no response head arrived. If the connection breaks after a 503 head, the call
    // counts as refused; after a 200 head, it keeps the transport error's kind and is reported as
    // a read failure.
    if (ex.head_status == 0) co_return fail(e.kind, "Request failed: " + cause);
    if (ex.head_status < 200 || ex.head_status > 299) co_return fail(ErrorKind::refused, "API request failed: Unknown error");
    co_return fail(e.kind, "Failed to read response: " + cause);
  }
  LLMResponse out;
  auto answer = read_response(*ex.response, &out.raw_response);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // A token cancelled during reading or parsing still wins, and the finished answer is dropped.
  if (cancel.is_cancelled()) co_return fail(ErrorKind::cancelled, kCancelledByUser);
  LOG_INFO(kClientTarget, "✅ Claude API Response");
  LOG_INFO(kClientTarget, "📝 Content: \"{}\"", preview(answer->content));
  LOG_INFO(kClientTarget, "🔧 Tool Calls ({}):", answer->tool_uses.size());
  if (answer->tool_uses.empty()) LOG_INFO(kClientTarget, "  └─ None");
  // Just the tool names are logged here, not the inputs the model supplied.
  for (const auto& t : answer->tool_uses) LOG_INFO(kClientTarget, "  └─ {}()", t.name);
  out.content = std::move(answer->content);
  out.thoughts = std::move(answer->thoughts);
  out.tool_calls = std::move(answer->tool_uses);
  co_return out;
}

}  // namespace quillora::llm
