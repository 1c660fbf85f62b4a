/*
 * Runs one HTTP exchange per call: tools are converted, the body is built from the request and its
 * overrides, and the JSON answer is read back into text and tool calls. The message, schema and
 * answer conversions are free functions that depend on their arguments alone. The client keeps the
 * key, the endpoint and the secrets gathered in its constructor, and a call's result passes
 * through redacted with those secrets. One request counter, shared by all clients, numbers the log
 * lines.
 */
#include "llm/openai_provider.hpp"

#include <atomic>
#include <fmt/format.h>

#include "llm/conversions.hpp"
#include "logging/log.hpp"
#include "runtime/settings.hpp"

namespace quillora::llm {
namespace {

constexpr const char* kOpenAITarget = "quillora_tallisen::llm::openai_provider";

std::atomic<uint32_t> openai_requests{0};

Json plain_message(std::string role, std::string content) {
  Json m = Json::object();
  m["content"] = std::move(content);
  m["role"] = std::move(role);
  return m;
}

// The tool result's text: the "text" strings of a block list joined by line feeds, otherwise the
// content as compact JSON ("null" when missing).
std::string tool_result_text(const Json* content) {
  if (!content) return "null";
  if (!content->is_array()) return sorted_json_text(*content);
  std::string out;
  // A flag, not a test for empty text: blocks "" and "a" must give a line feed and then "a".
  bool first = true;
  for (const auto& e : *content) {
    if (string_member(e, "type") != "text") continue;
    auto t = string_member(e, "text");
    if (!t) continue;
    if (!first) out += '\n';
    out.append(*t);
    first = false;
  }
  return out;
}

// The messages' log lines, one per message.
std::string message_digest(const std::vector<Json>& messages) {
  std::string out;
  for (const auto& m : messages) {
    std::string role(string_member(m, "role").value_or("UNKNOWN"));
    // Text wins over calls: an assistant message with both is logged by its text, one whose
    // content is null by its calls.
    if (auto c = string_member(m, "content"))
      out += fmt::format("  └─ {}: \"{}\"\n", role, preview(*c));
    else if (member(m, "tool_calls"))
      out += fmt::format("  └─ {}: [Tool Calls]\n", role);
    else
      out += fmt::format("  └─ {}: [Complex Message]\n", role);
  }
  return out;
}

}  // namespace

bool is_o_series(std::string_view id) { return id.size() >= 2 && (id.starts_with("o3") || id.starts_with("o4")); }

// Wider than is_o_series by "o1": such an id goes without a temperature but keeps the "system"
// role and "max_tokens".
bool takes_no_temperature(std::string_view id) {
  return id.starts_with("o1") || id.starts_with("o3") || id.starts_with("o4");
}

// Order is kept, and each message gives one output message, except a user message with tool
// results, which gives one "tool" message per result. Blocks of other types than the three handled
// here add nothing.
std::vector<Json> build_openai_messages(const std::vector<Json>& messages, std::string_view model_id) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    std::string role(string_member(m, "role").value_or("user"));
    const Json* content = member(m, "content");
    if (content && content->is_string()) {
      if (role == "system" && is_o_series(model_id)) role = "developer";
      out.push_back(plain_message(std::move(role), content->get<std::string>()));
    } else if (content && content->is_array()) {
      std::string text;
      Json calls = Json::array();
      std::vector<const Json*> results;
      for (const auto& block : *content) {
        auto type = string_member(block, "type");
        if (type == "text") {
          if (auto t = string_member(block, "text")) text.append(*t);
        } else if (type == "tool_use") {
          const Json* input = member(block, "input");
          Json fn = Json::object();
          // The API takes arguments as a string holding JSON, not as a nested object: input
          // {"a":1} goes out as the text {"a":1}.
          fn["arguments"] = input ? sorted_json_text(*input) : "null";
          fn["name"] = std::string(string_member(block, "name").value_or("unknown"));
          Json call = Json::object();
          call["function"] = std::move(fn);
          call["id"] = std::string(string_member(block, "id").value_or("call_unknown"));
          call["type"] = "function";
          calls.push_back(std::move(call));
        } else if (type == "tool_result") {
          results.push_back(&block);
        }
      }
      if (!calls.empty() && role == "assistant") {
        Json msg = Json::object();
        msg["content"] = text.empty() ? Json(nullptr) : Json(text);
        msg["role"] = "assistant";
        msg["tool_calls"] = std::move(calls);
        out.push_back(std::move(msg));
      } else if (role == "user" && !results.empty()) {
        for (const Json* r : results) {
          Json msg = Json::object();
          msg["content"] = tool_result_text(member(*r, "content"));
          msg["role"] = "tool";
          // Ties the result to the call with this id in an earlier assistant message, so both ids
          // pass through unchanged.
          msg["tool_call_id"] = std::string(string_member(*r, "tool_use_id").value_or("unknown"));
          out.push_back(std::move(msg));
        }
      } else {
        out.push_back(plain_message(std::move(role), text.empty() ? "[empty]" : std::move(text)));
      }
    } else {
      // Missing, null or object content ends here; the placeholder keeps the turn in the
      // conversation.
      out.push_back(plain_message(std::move(role), "[unknown content format]"));
    }
  }
  return out;
}

// Works from the outside in and changes nothing but objects. The combining keywords go first, so
// nothing below them is visited; then the type is narrowed, since the defaults depend on it, and
// the children follow last.
void sanitize_openai_schema(Json& schema) {
  if (!schema.is_object()) return;
  for (const char* k : {"oneOf", "anyOf", "allOf", "$ref"}) schema.erase(k);
  auto is_null = [](const Json& e) { return e.is_string() && e.get_ref<const std::string&>() == "null"; };
  if (auto t = schema.find("type"); t != schema.end() && t->is_array()) {
    const Json& types = *t;
    bool any_null = std::any_of(types.begin(), types.end(), is_null);
    // ["string","null"] stays, as does a list of one; ["null","integer","string"] becomes
    // "integer", the first entry that is not null. Three or more nulls alone become "string".
    if (types.size() > 2 || (types.size() == 2 && !any_null)) {
      Json single = "string";
      for (const auto& e : types)
        if (!is_null(e)) {
          single = e;
          break;
        }
      *t = std::move(single);
    }
  }
  auto type = string_member(schema, "type");
  if (type == "object") {
    // Only absent keys are filled, so a schema's own "additionalProperties": true survives.
    if (!schema.contains("properties")) schema["properties"] = Json::object();
    if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
    if (!schema.contains("required")) schema["required"] = Json::array();
  } else if (type == "array" && !schema.contains("items")) {
    schema["items"] = Json{{"type", "string"}};
  }
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object())
    for (auto& prop : *p) sanitize_openai_schema(prop);
  if (auto items = schema.find("items"); items != schema.end()) {
    // Does nothing when items is an array; the elements are then cleaned one by one below.
    sanitize_openai_schema(*items);
    if (items->is_array())
      for (auto& e : *items) sanitize_openai_schema(e);
  }
}

// Reads the first choice only. An answer without a usable choice or message gives an empty result,
// not an error; a function call without id or name fails the whole answer.
Result<OpenAIAnswer> parse_openai_response(const Json& answer) {
  OpenAIAnswer out;
  const Json* choices = member(answer, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return out;
  const Json* message = member((*choices)[0], "message");
  if (!message) return out;
  out.content = std::string(string_member(*message, "content").value_or(""));
  const Json* calls = member(*message, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const auto& call : *calls) {
    if (string_member(call, "type") != "function") continue;
    auto id = string_member(call, "id");
    if (!id) return fail("Tool call missing id");
    const Json* fn = member(call, "function");
    auto name = fn ? string_member(*fn, "name") : std::nullopt;
    if (!name) return fail("Function missing name");
    auto arguments = string_member(*fn, "arguments").value_or("{}");
    auto input = parse_json(arguments);
    // Arguments that do not parse become {}, the same as missing ones, while valid JSON of another
    // kind, such as 5, passes as it is.
    out.tool_calls.push_back({std::string(*id), std::string(*name), input ? std::move(*input) : Json::object()});
  }
  return out;
}

// Members are set up in the order the class declares them, so api_key_ is filled before secrets_
// copies it; keep that order. The lookup gives index 1, the same as the fallback.
OpenAIProvider::OpenAIProvider(std::string api_key)
    : LLMClient(LLMModel::from_id(LLMProvider::OpenAI, kOpenAIModel).value_or(LLMModel{LLMProvider::OpenAI, 1})),
      api_key_(std::move(api_key)),
      secrets_{api_key_},
      endpoint_(settings::openai_base_url() + "/v1") {
  // Waits for the body because endpoint_ is set up after secrets_; the hold is taken last so that
  // it covers the address's values too.
  add_url_secrets(secrets_, endpoint_);
  held_ = SecretHold(secrets_);
}

std::vector<Json> OpenAIProvider::convert_tools(const std::vector<ToolSpec>& tools) const {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    Json params = t.input_schema;
    sanitize_openai_schema(params);
    Json fn = Json::object();
    fn["description"] = or_null(t.description);
    fn["name"] = t.name;
    fn["parameters"] = std::move(params);
    Json def = Json::object();
    def["function"] = std::move(fn);
    def["type"] = "function";
    out.push_back(std::move(def));
  }
  return out;
}

// Every model-dependent choice below follows `id`, which an override may replace, not the client's
// own model: overriding with "o3" brings the "developer" role and a default limit of 100000, and
// drops the temperature.
Json OpenAIProvider::build_body(const LLMRequest& request, const std::vector<Json>& tools) const {
  const RequestOverrides& overrides = request.overrides;
  const std::string id = overrides.model.value_or(std::string(model().model_id()));
  bool o_series = is_o_series(id);
  std::vector<Json> list;
  list.reserve(request.messages.size() + 1);
  if (request.system_prompt) list.push_back(plain_message(o_series ? "developer" : "system", *request.system_prompt));
  for (auto& m : build_openai_messages(request.messages, id)) list.push_back(std::move(m));

  Json body = Json::object();
  if (o_series)
    body["max_completion_tokens"] = overrides.max_tokens.value_or(100000);
  else
    body["max_tokens"] = overrides.max_tokens.value_or(32000);
  body["messages"] = std::move(list);
  body["model"] = id;
  if (!takes_no_temperature(id)) body["temperature"] = overrides.temperature.value_or(0.7);
  // A choice is sent only beside tools, so forced_tool has no effect when the list is empty.
  if (!tools.empty()) {
    if (request.forced_tool)
      body["tool_choice"] = Json{{"function", Json{{"name", *request.forced_tool}}}, {"type", "function"}};
    else
      body["tool_choice"] = "auto";
    body["tools"] = tools;
  }
  return body;
}

http::Request OpenAIProvider::build_request(const Json& body) const {
  http::Request r;
  r.method = "POST";
  r.url = endpoint_ + "/chat/completions";
  r.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  r.body = body_text(body);
  return r;
}

Task<Outcome<LLMResponse>> OpenAIProvider::send_message(LLMRequest request) {
  // Wraps the whole exchange, so early returns with errors pass through redacted as well as
  // answers.
  co_return redacted(co_await send_once(std::move(request)), secrets_);
}

// The request is taken by value: it then lives in the coroutine's frame across the wait for the
// server.
Task<Outcome<LLMResponse>> OpenAIProvider::send_once(LLMRequest request) {
  uint32_t n = openai_requests.fetch_add(1) + 1;
  auto start = std::chrono::steady_clock::now();
  LOG_INFO(kOpenAITarget, "🚀 OpenAI API Request #{}:", n);
  LOG_INFO(kOpenAITarget, "📊 Tools: {} available", request.tools.size());
  std::vector<Json> tools;
  if (!request.tools.empty()) tools = tools_.get(request.tools, [this](const auto& t) { return convert_tools(t); });
  Json body = build_body(request, tools);
  const Json& list = body["messages"];
  LOG_INFO(kOpenAITarget, "📜 Conversation ({} messages):", list.size());
  if (log::enabled(log::Level::Info, kOpenAITarget))
    LOG_INFO(kOpenAITarget, "{}", message_digest(list.get_ref<const Json::array_t&>()));
  if (!tools.empty() && request.forced_tool) LOG_INFO(kOpenAITarget, "🎯 Forced tool choice: {}", *request.forced_tool);
  http::Request http_request = build_request(body);
  http_request.timeout = request.time_limit;
  QT_CO_TRY(Json parsed,
            co_await send_for_json(std::move(http_request), request.cancel, kOpenAITarget, "OpenAI", n, start));
  auto answer = parse_openai_response(parsed);
  if (!answer) co_return fail(ErrorKind::invalid, std::move(answer.error()));

  LOG_INFO(kOpenAITarget, "✅ OpenAI API Response #{}", n);
  LOG_INFO(kOpenAITarget, "📝 Content: \"{}\"", preview(answer->content));
  LOG_INFO(kOpenAITarget, "🔧 Tool Calls ({}):", answer->tool_calls.size());
  std::string calls;
  for (const auto& c : answer->tool_calls) calls += fmt::format("  └─ {}()\n", c.name);
  LOG_INFO(kOpenAITarget, "{}", calls.empty() ? std::string("  └─ None\n") : calls);
  LOG_INFO(kOpenAITarget, "⏱️  Response time: {}s", seconds_since(start));
  // `answer` holds copies, not views into `parsed`, so both can be moved here.
  co_return LLMResponse{std::move(answer->content), std::move(answer->tool_calls), std::nullopt, std::move(parsed)};
}

}  // namespace quillora::llm
