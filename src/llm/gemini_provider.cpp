/*
 * Turns a provider-neutral conversation into a Gemini generateContent call, and the answer back
 * into text and tool calls. send_message wraps send_once, which logs the conversation, builds body
 * and request, hands them to send_for_json and parses the JSON that comes back; the wrapper then
 * redacts a failure. A tool result carries just the id of its call while the Gemini form names the
 * tool, so the id-to-name map must be collected over all messages before the contents are built.
 * Schemas are cleaned late, while the declarations for a body are built.
 */
#include "llm/gemini_provider.hpp"

#include <atomic>
#include <fmt/format.h>

#include "llm/conversions.hpp"
#include "logging/log.hpp"
#include "runtime/ids.hpp"
#include "runtime/settings.hpp"

namespace quillora::llm {
namespace {

constexpr const char* kGeminiTarget = "quillora_tallisen::llm::gemini_provider";

// Shared by all clients in the process, so their log lines draw from one number series. fetch_add
// returns the old value, hence the + 1 in send_once: the first request is #1.
std::atomic<uint32_t> gemini_requests{0};

bool is_string_value(const Json& j, std::string_view s) { return j.is_string() && j.get_ref<const std::string&>() == s; }

Json text_part(std::string text) { return Json{{"text", std::move(text)}}; }

// Members whose value maps names to schemas: each value is a schema, the names are data.
bool is_schema_map(std::string_view key) {
  // A tool may have a property that is itself called "default" or "minimum". Treating the map as a
  // schema would erase that property as a keyword, so sanitize_gemini_schema steps over the map
  // and cleans its values.
  return key == "properties" || key == "$defs" || key == "definitions" || key == "patternProperties" ||
         key == "dependentSchemas";
}

// A tool-call argument value in the tool-call list.
std::string argument_value(const Json& v) {
  if (v.is_string()) {
    // Cleaned before it is cut, as a preview is.
    std::string_view text = v.get_ref<const std::string&>();
    // Declared outside the if because `text` may become a view into it and is still read in the
    // return below.
    std::string clean;
    // Cutting first could leave the front part of a secret, which would no longer match as a
    // whole.
    if (redact_held_secrets(text, clean)) text = clean;
    return "\"" + std::string(first_chars(text, 20)) + "\"";
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return dump_json(v);
  // Arrays, objects and null are not spelled out in the log.
  return "...";
}

}  // namespace

ToolNameMap collect_tool_names(const std::vector<Json>& messages) {
  ToolNameMap names;
  for (const auto& m : messages) {
    const Json* content = member(m, "content");
    if (!content || !content->is_array()) continue;
    for (const auto& block : *content) {
      // An empty optional compares unequal to the literal, so a block without a string "type" is
      // skipped here too.
      if (string_member(block, "type") != "tool_use") continue;
      auto id = string_member(block, "id");
      auto name = string_member(block, "name");
      if (id && name) names.insert_or_assign(std::string(*id), std::string(*name));
    }
  }
  return names;
}

// Gives one entry per message in the same order. Text, tool calls and tool results of one message
// become parts of one entry; blocks of another type are dropped.
std::vector<Json> build_gemini_contents(const std::vector<Json>& messages, const ToolNameMap& names) {
  std::vector<Json> contents;
  contents.reserve(messages.size());
  for (const auto& m : messages) {
    std::string role(string_member(m, "role").value_or("user"));
    const Json* content = member(m, "content");
    Json entry = Json::object();
    if (content && content->is_string()) {
      const auto& text = content->get_ref<const std::string&>();
      // A system message has no role of its own here and is sent as the user's: {"role": "system",
      // "content": "Be brief"} becomes the text "System: Be brief" with role USER.
      entry["parts"] = Json::array({text_part(role == "system" ? "System: " + text : text)});
      entry["role"] = role == "assistant" ? "MODEL" : "USER";
    } else if (content && content->is_array()) {
      Json parts = Json::array();
      bool has_response = false;
      for (const auto& block : *content) {
        auto type = string_member(block, "type");
        if (type == "text") {
          parts.push_back(text_part(std::string(string_member(block, "text").value_or(""))));
        } else if (type == "tool_use") {
          const Json* input = member(block, "input");
          Json call = Json::object();
          call["args"] = input ? *input : Json(nullptr);
          call["name"] = std::string(string_member(block, "name").value_or(""));
          parts.push_back(Json{{"functionCall", std::move(call)}});
        } else if (type == "tool_result") {
          std::string name = "unknown";
          if (auto id = string_member(block, "tool_use_id")) {
            // The map's std::less<> comparator lets find take the string_view without building a
            // string. An id that is not in the map is logged and the result goes out under the
            // name "unknown".
            if (auto it = names.find(*id); it != names.end())
              name = it->second;
            else
              LOG_WARN(kGeminiTarget, "Could not find tool name for tool_use_id: {}", *id);
          }
          const Json* result = member(block, "content");
          Json value = result ? *result : Json(nullptr);
          const Json* is_error = member(block, "is_error");
          // The error flag has no field of its own in the entry, so it is folded into the value:
          // content "timeout" with is_error true becomes {"result": {"error": "timeout"}}.
          if (is_error && is_error->is_boolean() && is_error->get<bool>()) value = Json{{"error", std::move(value)}};
          Json response = Json::object();
          response["name"] = std::move(name);
          response["response"] = Json{{"result", std::move(value)}};
          parts.push_back(Json{{"functionResponse", std::move(response)}});
          has_response = true;
        }
      }
      // Reached with an empty block list or when no block had a known type; the entry then still
      // carries one part.
      if (parts.empty()) parts.push_back(text_part(""));
      entry["parts"] = std::move(parts);
      // One tool result is enough to make a user turn FUNCTION, even when text stands beside it.
      // An assistant turn stays MODEL whatever its blocks are.
      entry["role"] = role == "assistant" ? "MODEL" : (role == "user" && has_response) ? "FUNCTION" : "USER";
    } else {
      // Content that is missing, null, or neither string nor array still yields an entry, so the
      // result keeps one entry per message.
      entry["parts"] = Json::array({text_part("[Empty message]")});
      entry["role"] = "USER";
    }
    contents.push_back(std::move(entry));
  }
  return contents;
}

// Works from the top down: this level's keywords go first, so whatever hangs below oneOf, anyOf or
// allOf is gone before the descent into the remaining members. Scalars and null end the recursion.
void sanitize_gemini_schema(Json& schema) {
  if (schema.is_array()) {
    for (auto& e : schema) sanitize_gemini_schema(e);
    return;
  }
  if (!schema.is_object()) return;
  for (const char* k : {"oneOf", "anyOf", "allOf", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
                        "default", "optional"})
    schema.erase(k);
  if (auto t = schema.find("type"); t != schema.end() && t->is_array()) {
    // A list of types is reduced to one. ["string", "null"] becomes "string" with nullable true,
    // and ["null", "null"] also ends as "string". ["integer", "string", "null"] has three entries,
    // so it becomes "integer" without nullable. A list with fewer than two entries stays as it is.
    Json& types = *t;
    bool has_null = false;
    for (const auto& e : types) has_null = has_null || is_string_value(e, "null");
    if (types.size() == 2 && has_null) {
      // Copied out before the assignment, because `types` refers to the very value that is
      // overwritten.
      Json single = is_string_value(types[0], "null") ? types[1] : types[0];
      if (is_string_value(single, "null")) single = "string";
      *t = std::move(single);
      schema["nullable"] = true;
    } else if (types.size() >= 2) {
      Json first = types[0];
      *t = std::move(first);
    }
  }
  // Looked up again after the list was reduced, so that ["string", "null"] with format "uri" loses
  // its format just as a plain "string" does.
  if (auto t = schema.find("type"); t != schema.end() && is_string_value(*t, "string")) {
    if (auto f = schema.find("format");
        f != schema.end() && f->is_string() && !is_string_value(*f, "date-time") && !is_string_value(*f, "enum"))
      schema.erase(f);
  }
  // Keeps the first 120 values in their order: 130 values lose the last 10, and exactly 120 are
  // left alone.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && e->size() > 120) {
    LOG_WARN(kGeminiTarget, "Truncating enum with {} values to 120 for Gemini compatibility", e->size());
    e->erase(e->begin() + 120, e->end());
  }
  // Only values are changed during this walk, never the set of keys, so the iterator stays valid.
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (is_schema_map(it.key()) && it.value().is_object()) {
      for (auto& property : it.value()) sanitize_gemini_schema(property);
    } else {
      sanitize_gemini_schema(it.value());
    }
  }
}

std::vector<Json> build_function_declarations(const std::vector<Json>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& def : tools) {
    const Json* p = member(def, "parameters");
    // A copy, so the cleaning below leaves the caller's definitions untouched.
    Json params = p ? *p : Json(nullptr);
    if (params.is_object()) {
      params.erase("$schema");
      params.erase("additionalProperties");
    }
    sanitize_gemini_schema(params);
    // Must follow the cleaning: a property typed ["array", "null"] is plain "array" by now and is
    // recognised. An array property without "items" is declared as a list of strings. The repeated
    // is_object test keeps a null schema from being searched.
    if (auto props = params.is_object() ? params.find("properties") : params.end();
        params.is_object() && props != params.end() && props->is_object()) {
      for (auto& prop : *props)
        if (prop.is_object() && is_string_value(prop.value("type", Json()), "array") && !prop.contains("items"))
          prop["items"] = Json{{"type", "string"}};
    }
    const Json* name = member(def, "name");
    const Json* description = member(def, "description");
    Json decl = Json::object();
    decl["description"] = description ? *description : Json(nullptr);
    decl["name"] = name ? *name : Json(nullptr);
    decl["parameters"] = std::move(params);
    out.push_back(std::move(decl));
  }
  return out;
}

Result<GeminiAnswer> parse_gemini_response(const Json& answer) {
  const Json* candidates = member(answer, "candidates");
  if (!candidates || !candidates->is_array()) return fail("No candidates in Gemini response");
  if (candidates->empty()) return fail("Empty candidates array in Gemini response");
  // Only the first candidate is read; further ones are ignored.
  const Json* content = member((*candidates)[0], "content");
  const Json* parts = content ? member(*content, "parts") : nullptr;
  if (!parts || !parts->is_array()) return fail("No parts in candidate content");
  GeminiAnswer out;
  std::string text;
  for (const auto& part : *parts) {
    // Text parts are joined without a separator, and only the joined text is trimmed, so spaces
    // between two parts survive. A part may add both text and a call.
    if (auto t = string_member(part, "text")) text.append(*t);
    const Json* call = member(part, "functionCall");
    if (!call) continue;
    auto name = string_member(*call, "name");
    // One call without a name fails the whole answer; text and calls gathered so far are dropped.
    if (!name) return fail("Function call missing name");
    const Json* args = member(*call, "args");
    // The id is made here, not read from the answer. Once the call stands in the conversation as a
    // tool_use block, collect_tool_names can map that id back to the name. Missing args become an
    // empty object.
    out.tool_calls.push_back({"call_" + ids::uuid_v4(), std::string(*name), args ? *args : Json::object()});
  }
  out.content = std::string(trim_white_space(text));
  return out;
}

std::string gemini_conversation_digest(const std::vector<Json>& messages) {
  ToolNameMap names = collect_tool_names(messages);
  std::string out;
  for (const auto& m : messages) {
    std::string role(string_member(m, "role").value_or("UNKNOWN"));
    const Json* content = member(m, "content");
    if (!content) continue;
    if (content->is_string()) {
      out += fmt::format("  └─ {}: \"{}\"\n", role, preview(content->get_ref<const std::string&>()));
      continue;
    }
    if (!content->is_array()) continue;
    std::vector<std::string> uses, results;
    // Each text block overwrites the one before, so a message with several shows the last.
    std::optional<std::string> text;
    for (const auto& block : *content) {
      auto type = string_member(block, "type");
      if (type == "tool_use") {
        uses.push_back(fmt::format("🔧 {} (pending)", string_member(block, "name").value_or("unknown")));
      } else if (type == "text") {
        if (auto t = string_member(block, "text")) text = preview(*t);
      } else if (type == "tool_result") {
        const Json* is_error = member(block, "is_error");
        bool error = is_error && is_error->is_boolean() && is_error->get<bool>();
        std::string tool = "unknown";
        if (auto id = string_member(block, "tool_use_id")) {
          auto it = names.find(*id);
          // An unmatched id is shown itself, which tells the reader more than the "unknown" used
          // when the block has no id.
          tool = it != names.end() ? it->second : std::string(*id);
        }
        auto c = string_member(block, "content");
        results.push_back(fmt::format("{} {} → {}", error ? "❌" : "✅", tool, c ? preview(*c) : "..."));
      }
    }
    // Non-empty text takes the place of the results. Tool uses are printed in either case, so a
    // turn made only of calls reads "[Empty Message]" followed by its calls.
    if (text && !text->empty()) {
      out += fmt::format("  └─ {}: \"{}\"\n", role, *text);
    } else if (!results.empty()) {
      out += fmt::format("  └─ {}: [Tool Results]\n", role);
      for (const auto& r : results) out += fmt::format("      └─ {}\n", r);
    } else {
      out += fmt::format("  └─ {}: [Empty Message]\n", role);
    }
    for (const auto& u : uses) out += fmt::format("      └─ {}\n", u);
  }
  return out;
}

// Shows at most three arguments per call, in key order. The input {"a": 1, "b": "x", "c": true,
// "d": null} gives (a: 1, b: "x", c: true...). An empty object and an input that is no object both
// give ().
std::string gemini_tool_call_list(const std::vector<ToolCall>& calls) {
  if (calls.empty()) return "  └─ None\n";
  std::string out;
  for (const auto& c : calls) {
    std::string args = "()";
    if (c.input.is_object()) {
      auto keys = sorted_keys(c.input);
      std::vector<std::string> shown;
      for (size_t i = 0; i < keys.size() && i < 3; ++i)
        shown.push_back(keys[i] + ": " + argument_value(c.input.at(keys[i])));
      args = fmt::format("({}{}", fmt::join(shown, ", "), keys.size() > 3 ? "...)" : ")");
    }
    out += fmt::format("  └─ {}{}\n", c.name, args);
  }
  return out;
}

// Members are initialised in the order they are declared, so api_key_ is filled before secrets_
// copies it, and held_ starts out empty.
GeminiProvider::GeminiProvider(std::string api_key)
    : LLMClient(LLMModel::from_id(LLMProvider::Gemini, kGeminiModel).value_or(LLMModel{LLMProvider::Gemini, 1})),
      api_key_(std::move(api_key)),
      secrets_{api_key_},
      base_url_(settings::gemini_base_url() + "/v1beta") {
  // The address's secrets are added before the hold is made from the set, so that the hold covers
  // them as well as the key.
  add_url_secrets(secrets_, base_url_);
  held_ = SecretHold(secrets_);
}

std::vector<Json> GeminiProvider::convert_tools(const std::vector<ToolSpec>& tools) const {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    Json def = Json::object();
    def["description"] = or_null(t.description);
    def["name"] = t.name;
    def["parameters"] = t.input_schema;
    out.push_back(std::move(def));
  }
  return out;
}

Json GeminiProvider::build_body(const LLMRequest& request) const {
  const RequestOverrides& overrides = request.overrides;
  Json body = Json::object();
  body["contents"] = build_gemini_contents(request.messages, collect_tool_names(request.messages));
  // The request's overrides replace only the output limit and the temperature; topK and topP are
  // fixed.
  Json config = Json::object();
  config["maxOutputTokens"] = overrides.max_tokens.value_or(8192);
  config["temperature"] = overrides.temperature.value_or(0.7);
  config["topK"] = 40;
  config["topP"] = 0.95;
  body["generationConfig"] = std::move(config);
  if (request.system_prompt) body["systemInstruction"] = Json{{"parts", Json::array({text_part(*request.system_prompt)})}};
  // The member is left out when there are no tools. Otherwise the array has a single element that
  // holds all declarations.
  if (!request.tools.empty())
    body["tools"] = Json::array({Json{{"function_declarations", build_function_declarations(convert_tools(request.tools))}}});
  return body;
}

http::Request GeminiProvider::build_request(const Json& body, const RequestOverrides& overrides) const {
  http::Request r;
  // The key is percent-encoded because a character such as & or # in it would end the query value
  // early.
  r.method = "POST";
  r.url = base_url_ + "/models/" + overrides.model.value_or(std::string(model().model_id())) +
          ":generateContent?key=" + http::percent_encode(api_key_);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body_text(body);
  return r;
}

Task<Outcome<LLMResponse>> GeminiProvider::send_message(LLMRequest request) {
  // A single place through which each failure of send_once passes, whether it comes from the
  // transport, a status or the parser. A success is returned unchanged.
  co_return redacted(co_await send_once(std::move(request)), secrets_);
}

Task<Outcome<LLMResponse>> GeminiProvider::send_once(LLMRequest request) {
  uint32_t n = gemini_requests.fetch_add(1) + 1;
  auto start = std::chrono::steady_clock::now();
  LOG_INFO(kGeminiTarget, "🚀 Gemini API Request #{}:", n);
  LOG_INFO(kGeminiTarget, "📊 Tools: {} available", request.tools.size());
  // A forced tool changes nothing in the body; it only produces these warnings.
  if (request.forced_tool) {
    LOG_WARN(kGeminiTarget, "⚠️ Gemini doesn't support forced tool execution (tool_choice parameter ignored)");
    LOG_WARN(kGeminiTarget, "⚠️ Relying on system prompt instructions to encourage tool usage");
  }
  LOG_INFO(kGeminiTarget, "📜 Conversation ({} messages):", request.messages.size());
  // Spares the walk over the whole conversation when the line would not be written.
  if (log::enabled(log::Level::Info, kGeminiTarget))
    LOG_INFO(kGeminiTarget, "{}", gemini_conversation_digest(request.messages));
  http::Request http_request = build_request(build_body(request), request.overrides);
  http_request.timeout = request.time_limit;
  QT_CO_TRY(Json parsed,
            co_await send_for_json(std::move(http_request), request.cancel, kGeminiTarget, "Gemini", n, start));
  auto answer = parse_gemini_response(parsed);
  // The parser returns a bare text, so the error kind is added here.
  if (!answer) co_return fail(ErrorKind::invalid, std::move(answer.error()));

  LOG_INFO(kGeminiTarget, "✅ Gemini API Response #{}", n);
  LOG_INFO(kGeminiTarget, "📝 Content: \"{}\"", preview(answer->content));
  LOG_INFO(kGeminiTarget, "🔧 Tool Calls ({}):", answer->tool_calls.size());
  LOG_INFO(kGeminiTarget, "{}", gemini_tool_call_list(answer->tool_calls));
  LOG_INFO(kGeminiTarget, "⏱️  Response time: {}s", seconds_since(start));
  // The parser copied what it needed, so the full answer can be moved into the response as well.
  co_return LLMResponse{std::move(answer->content), std::move(answer->tool_calls), std::nullopt, std::move(parsed)};
}

}  // namespace quillora::llm
