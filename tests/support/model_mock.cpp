/*
 * Plays three model providers on one loopback server: a posted request is parsed, checked against
 * rules of its provider, recorded, and then answered with a refusal, a scripted reply or a default
 * one. The handler runs on the server's threads while the test scripts and waits on its own, so
 * the records, the script and the hold flags are shared under one mutex, with one condition
 * variable for changes. A test sets its answers or a hold before the code under test sends, then
 * waits, releases and reads the records. The checks stop at the first broken rule and return
 * nothing when a request passes.
 */
#include "support/model_mock.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <regex>
#include <set>

#include "support/environment.hpp"

namespace quillora::testing {

using llm::LLMProvider;

// The same content in each provider's own shape: the text "Hello" and one call of "search" with q
// = "x". OpenAI's form carries the arguments as a string of JSON, the two others as an object, so
// parsers can be compared on equal input.
const char* canned_provider_answer(LLMProvider p) {
  switch (p) {
    case LLMProvider::Anthropic:
      return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"Hello"},)"
             R"({"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"x"}}],"stop_reason":"tool_use","stop_sequence":null,)"
             R"("usage":{"input_tokens":1,"output_tokens":1}})";
    case LLMProvider::Gemini:
      return R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"},{"functionCall":{"name":"search","args":{"q":"x"}}}]},)"
             R"("finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2}})";
    case LLMProvider::OpenAI:
      return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4.1-mini","choices":[{"index":0,)"
             R"("message":{"role":"assistant","content":"Hello","refusal":null,"tool_calls":[{"id":"call_1","type":"function",)"
             R"("function":{"name":"search","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls","logprobs":null}],)"
             R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  }
  return "";
}

namespace {

using namespace std::chrono_literals;

// The constructor points all of these at the mock and the destructor removes them, when the mock
// was asked to set the environment.
constexpr const char* kBaseVars[] = {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL",
                                     "QUILLORA_OPENAI_BASE_URL"};
// A held answer waits for release(); this only keeps a test that never releases from hanging.
constexpr auto kHoldBound = 30s;
// Limits wait_requests() and wait_in_body(), which then return false instead of blocking the test.
constexpr auto kWaitBound = 20s;

// The message is what refusals() reports later; the body is the same message wrapped in the
// provider's error JSON, as the client receives it.
struct Refusal {
  int status = 400;
  std::string message;
  std::string body;
};

// Gives null for a missing key and also for a value that is no object, so the checks can look into
// nested parts without testing their type first. A key that holds JSON null does give a pointer.
// The pointer leads into `j` and is good only as long as `j` is.
const Json* find(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing value, one of another type and an empty string all become "", so callers need a single
// test for "no usable text".
std::string text_of(const Json* j) { return j && j->is_string() ? j->get<std::string>() : std::string(); }

const char* kind_of(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_string()) return "a string";
  if (j.is_array()) return "an array";
  if (j.is_boolean()) return "a boolean";
  if (j.is_number()) return "a number";
  return "an object";
}

// --- Anthropic -------------------------------------------------------------------------------

Refusal anthropic_refusal(int status, const std::string& type, const std::string& message) {
  Json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return {status, message, body.dump()};
}

// The key is checked before the rest, so a request without one gets 401 even if its body is broken
// too. Whatever follows is answered with 400.
std::optional<Refusal> check_anthropic(const ModelMock::Request& r) {
  auto bad = [](const std::string& m) { return anthropic_refusal(400, "invalid_request_error", m); };
  if (r.key.empty()) return anthropic_refusal(401, "authentication_error", "x-api-key header is required");
  if (r.header("anthropic-version").empty()) return bad("anthropic-version: header is required");
  const Json& b = r.json;
  if (!b.is_object()) return bad("There was an error parsing the body of your request");
  if (!find(b, "model") || !b["model"].is_string()) return bad("model: Field required");
  const Json* max_tokens = find(b, "max_tokens");
  if (!max_tokens || !max_tokens->is_number_integer() || max_tokens->get<int64_t>() < 1)
    return bad("max_tokens: Field required");
  // Leaving the temperature out is fine. Here the upper limit is 1, while the two other providers'
  // checks allow up to 2, so 1.5 is refused only here, apart from OpenAI's reasoning models.
  if (const Json* t = find(b, "temperature"); t && (!t->is_number() || t->get<double>() < 0 || t->get<double>() > 1))
    return bad("temperature: Input should be less than or equal to 1");
  if (const Json* s = find(b, "system"); s && !s->is_string() && !s->is_array())
    return bad("system: Input should be a valid list");
  const Json* messages = find(b, "messages");
  if (!messages || !messages->is_array() || messages->empty()) return bad("messages: Field required");
  std::set<std::string> open_calls;  // tool_use ids of the previous message
  for (size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    std::string role = text_of(find(m, "role"));
    if (role != "user" && role != "assistant")
      return bad(fmt::format("messages.{}.role: Input should be 'user' or 'assistant'", i));
    const Json* content = find(m, "content");
    if (!content || (!content->is_string() && !content->is_array()))
      return bad(fmt::format("messages.{}.content: Input should be a valid list", i));
    // Calls and results are paired across neighbouring messages: if message 1 (assistant) holds a
    // tool_use "a", message 2 must hold a tool_result for "a". `calls` gathers what this message
    // opens, `answered` what it closes from the message before.
    std::set<std::string> calls, answered;
    if (content->is_array()) {
      for (size_t k = 0; k < content->size(); ++k) {
        const Json& block = (*content)[k];
        std::string type = text_of(find(block, "type"));
        if (type == "tool_use") {
          if (role != "assistant") return bad(fmt::format("messages.{}.content.{}: tool_use blocks belong to the assistant", i, k));
          calls.insert(text_of(find(block, "id")));
        } else if (type == "tool_result") {
          std::string id = text_of(find(block, "tool_use_id"));
          // Looked up among the previous message's calls, not this one's. In the first message
          // that set is empty, so a result there is refused.
          if (!open_calls.count(id))
            return bad(fmt::format("messages.{}.content.{}: unexpected `tool_use_id` found in `tool_result` blocks: {}. "
                                   "Each `tool_result` block must have a corresponding `tool_use` block in the previous "
                                   "message.",
                                   i, k, id));
          answered.insert(id);
        } else if (type.empty()) {
          return bad(fmt::format("messages.{}.content.{}.type: Field required", i, k));
        }
      }
    }
    // Runs once all blocks are read, so the results may stand in any order. A message whose
    // content is a plain string answers nothing and fails here if calls are open. The index i - 1
    // names the message that made the calls; it cannot wrap at i = 0, because nothing is open yet.
    for (const auto& id : open_calls)
      if (!answered.count(id))
        return bad(fmt::format("messages.{}: `tool_use` ids were found without `tool_result` blocks immediately after: "
                               "{}. Each `tool_use` block must have a corresponding `tool_result` block in the next "
                               "message.",
                               i - 1, id));
    open_calls = std::move(calls);
  }
  std::set<std::string> tool_names;
  if (const Json* tools = find(b, "tools")) {
    if (!tools->is_array()) return bad("tools: Input should be a valid list");
    // Static, so the pattern is compiled once and not for each request. The whole name has to
    // match: 128 characters pass, 129 do not, and neither does "a.b".
    static const std::regex name_rule("^[a-zA-Z0-9_-]{1,128}$");
    for (size_t i = 0; i < tools->size(); ++i) {
      const Json& t = (*tools)[i];
      if (!t.is_object()) return bad(fmt::format("tools.{}: Input should be an object", i));
      // A tool may leave its type out or call it "custom"; the message names what was found
      // otherwise.
      if (const Json* type = find(t, "type"); type && text_of(type) != "custom")
        return bad(fmt::format("tools.{}: Input tag '{}' found using 'type' does not match any of the expected tags", i,
                               text_of(type)));
      std::string name = text_of(find(t, "name"));
      if (!std::regex_match(name, name_rule))
        return bad(fmt::format("tools.{}.custom.name: String should match pattern '^[a-zA-Z0-9_-]{{1,128}}$'", i));
      const Json* schema = find(t, "input_schema");
      if (!schema) return bad(fmt::format("tools.{}.custom.input_schema: Field required", i));
      // A schema that is no object ends here too, since the lookup in it finds nothing and the
      // type reads as "".
      if (text_of(find(*schema, "type")) != "object")
        return bad(fmt::format("tools.{}.custom.input_schema.type: Input should be 'object'", i));
      // A list of allowed keys, so a field that belongs to another provider's tool format, such as
      // "parameters", is reported by name instead of being ignored.
      for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key() != "name" && it.key() != "description" && it.key() != "input_schema" && it.key() != "type" &&
            it.key() != "cache_control")
          return bad(fmt::format("tools.{}.custom.{}: Extra inputs are not permitted", i, it.key()));
      // insert() reports false for a name already seen. The set is used again below to look up a
      // forced tool.
      if (!tool_names.insert(name).second) return bad("tools: Tool names must be unique.");
    }
  }
  if (const Json* choice = find(b, "tool_choice")) {
    // The choice has to be an object here: a bare string such as "auto" yields an empty type and
    // is refused.
    std::string type = text_of(find(*choice, "type"));
    if (type != "auto" && type != "any" && type != "tool" && type != "none")
      return bad("tool_choice: Input tag does not match any of the expected tags: 'auto', 'any', 'tool', 'none'");
    if (type == "tool" && text_of(find(*choice, "name")).empty()) return bad("tool_choice.tool.name: Field required");
    // A forced tool has to be one the request offers.
    if (type == "tool" && find(b, "tools") && !tool_names.count(text_of(find(*choice, "name"))))
      return bad(fmt::format("tool_choice.name: Tool '{}' not found in tools", text_of(find(*choice, "name"))));
  }
  return std::nullopt;
}

// --- OpenAI ----------------------------------------------------------------------------------

Refusal openai_refusal(int status, const std::string& message, const Json& param = nullptr,
                       const Json& code = nullptr) {
  // `param` and `code` stay in the error as JSON null when the caller gives none, so clients find
  // the same four fields each time.
  Json body = {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", code}}}};
  return {status, message, body.dump()};
}

// Decides by prefix: "o3-mini" counts, "gpt-4.1-mini" does not. The models that count get the
// stricter parameter rules below.
bool is_reasoning_model(const std::string& model) {
  return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4");
}

std::optional<Refusal> check_openai(const ModelMock::Request& r) {
  auto bad = [](const std::string& m, const Json& param = nullptr, const Json& code = nullptr) {
    return openai_refusal(400, m, param, code);
  };
  if (r.key.empty())
    return openai_refusal(401, "You didn't provide an API key. You need to provide your API key in an Authorization "
                               "header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).");
  const Json& b = r.json;
  if (!b.is_object()) return bad("We could not parse the JSON body of your request.");
  if (!find(b, "model") || !b["model"].is_string()) return bad("you must provide a model parameter");
  const std::string model = b["model"];
  if (is_reasoning_model(model)) {
    // The value is compared as a double, so both 1 and 1.0 pass; 0.7 is refused, and so is a
    // string.
    if (const Json* t = find(b, "temperature"); t && !(t->is_number() && t->get<double>() == 1.0))
      return bad(fmt::format("Unsupported value: 'temperature' does not support {} with this model. Only the default "
                             "(1) value is supported.",
                             t->dump()),
                 "temperature", "unsupported_value");
    if (find(b, "max_tokens"))
      return bad("Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' "
                 "instead.",
                 "max_tokens", "unsupported_parameter");
  } else if (const Json* t = find(b, "temperature");
             t && (!t->is_number() || t->get<double>() < 0 || t->get<double>() > 2)) {
    return bad("Invalid 'temperature': decimal above maximum value. Expected a value <= 2.", "temperature");
  }
  const Json* messages = find(b, "messages");
  if (!messages || !messages->is_array() || messages->empty())
    return bad("Missing required parameter: 'messages'.", "messages");
  std::set<std::string> pending;  // tool_call ids of the last assistant message not answered yet
  bool after_calls = false;       // the messages since that assistant message are all tool messages
  for (size_t i = 0; i < messages->size(); ++i) {
    const Json& m = (*messages)[i];
    std::string role = text_of(find(m, "role"));
    static const std::set<std::string> roles{"system", "developer", "user", "assistant", "tool"};
    if (!roles.count(role))
      return bad(fmt::format("Invalid value: '{}'. Supported values are: 'system', 'assistant', 'user', 'tool', and "
                             "'developer'.",
                             role),
                 fmt::format("messages[{}].role", i));
    // With calls "a" and "b" open, a tool message for "a" leaves "b" pending, and one for "b"
    // empties the set. A user message after the first of these would be refused with "b" named in
    // the error.
    if (role == "tool") {
      std::string id = text_of(find(m, "tool_call_id"));
      if (!after_calls || !pending.count(id))
        return bad("Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
                   "'tool_calls'.",
                   fmt::format("messages.[{}].role", i));
      if (!find(m, "content") || !m["content"].is_string())
        return bad(fmt::format("Missing required parameter: 'messages[{}].content'.", i));
      // Taking the id out means a second answer to the same call is refused as unexpected.
      pending.erase(id);
      continue;
    }
    // Only messages of other roles get this far, and such a message ends the run of tool answers,
    // so no call may still be waiting.
    if (!pending.empty()) {
      std::string ids;
      for (const auto& id : pending) ids += (ids.empty() ? "" : ", ") + id;
      return bad("An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                 "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids,
                 fmt::format("messages.[{}].role", i));
    }
    after_calls = false;
    if (role == "assistant") {
      if (const Json* calls = find(m, "tool_calls")) {
        if (!calls->is_array()) return bad(fmt::format("Invalid type for 'messages[{}].tool_calls'.", i));
        for (const auto& c : *calls) {
          // The arguments have to be JSON written into a string, as in "{\"q\":\"x\"}"; an object
          // in their place is refused.
          if (text_of(find(c, "type")) != "function" || !find(c, "function") ||
              !find(c["function"], "arguments") || !c["function"]["arguments"].is_string())
            return bad(fmt::format("Invalid 'messages[{}].tool_calls': each call is a function with its arguments "
                                   "as a string.",
                                   i));
          pending.insert(text_of(find(c, "id")));
        }
        // An empty list of calls opens nothing, so a tool message after it is refused. The jump
        // past the content check lets an assistant message that makes calls have null content.
        after_calls = !pending.empty();
        continue;
      }
    }
    const Json* content = find(m, "content");
    if (!content || (!content->is_string() && !content->is_array()))
      return bad(fmt::format("Invalid type for 'messages[{}].content'.", i), fmt::format("messages.[{}].content", i));
  }
  // The loop notices missing answers only when a later message of another role arrives, so calls
  // still open at the end of the conversation need this test of their own.
  if (!pending.empty())
    return bad("An assistant message with 'tool_calls' must be followed by tool messages responding to each "
               "'tool_call_id'.");
  // Kept outside the block because the check of "tool_choice" further down needs the list as well.
  const Json* tools = find(b, "tools");
  if (tools) {
    if (!tools->is_array()) return bad("Invalid type for 'tools': expected an array.", "tools");
    for (size_t i = 0; i < tools->size(); ++i) {
      const Json& t = (*tools)[i];
      std::string at = fmt::format("tools[{}]", i);
      if (!find(t, "type")) return bad("Missing required parameter: '" + at + ".type'.", at + ".type", "missing_required_parameter");
      if (text_of(find(t, "type")) != "function")
        return bad("Invalid value: '" + text_of(find(t, "type")) + "'. Supported values are: 'function' and 'custom'.",
                   at + ".type", "invalid_value");
      const Json* fn = find(t, "function");
      if (!fn) return bad("Missing required parameter: '" + at + ".function'.", at + ".function", "missing_required_parameter");
      if (text_of(find(*fn, "name")).empty())
        return bad("Missing required parameter: '" + at + ".function.name'.", at + ".function.name",
                   "missing_required_parameter");
      // Half the length the Anthropic check allows: a name of 65 to 128 characters passes there
      // and fails here.
      static const std::regex name_rule("^[a-zA-Z0-9_-]{1,64}$");
      if (!std::regex_match(text_of(find(*fn, "name")), name_rule))
        return bad("Invalid '" + at + ".function.name': string does not match pattern. Expected a string that "
                   "matches the pattern '^[a-zA-Z0-9_-]+$'.",
                   at + ".function.name", "invalid_value");
      // Leaving the parameters out is accepted, but a present null is not: for the first tool the
      // error then reads "Invalid type for 'tools[0].function.parameters': expected an object, but
      // got null instead."
      if (const Json* p = find(*fn, "parameters"); p && !p->is_object())
        return bad(fmt::format("Invalid type for '{}.function.parameters': expected an object, but got {} instead.", at,
                               kind_of(*p)),
                   at + ".function.parameters", "invalid_type");
      for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key() != "type" && it.key() != "function")
          return bad(fmt::format("Unrecognized request argument supplied: {}.{}", at, it.key()));
    }
  }
  if (const Json* choice = find(b, "tool_choice")) {
    if (!tools || tools->empty())
      return bad("Invalid value for 'tool_choice': 'tool_choice' is only allowed when 'tools' are specified.",
                 "tool_choice");
    // Two forms are valid: one of three plain words, or an object that names a function. Only the
    // second needs the lookup among the tools below.
    bool known = choice->is_string() && (*choice == "none" || *choice == "auto" || *choice == "required");
    bool named = choice->is_object() && text_of(find(*choice, "type")) == "function" && find(*choice, "function") &&
                 !text_of(find((*choice)["function"], "name")).empty();
    if (!known && !named) return bad("Invalid value for 'tool_choice'.", "tool_choice");
    if (named) {
      // A forced function has to be one the request offers.
      std::string name = text_of(find((*choice)["function"], "name"));
      bool offered = false;
      // Indexing a const object with a missing key is not allowed in this JSON library. It is fine
      // here because the loop above has already refused any tool without a "function".
      for (const auto& t : *tools) offered = offered || text_of(find(t["function"], "name")) == name;
      if (!offered)
        return bad(fmt::format("Invalid value for 'tool_choice': function '{}' is not among the 'tools'.", name),
                   "tool_choice");
    }
  }
  return std::nullopt;
}

// --- Gemini ----------------------------------------------------------------------------------

Refusal gemini_refusal(int status, const std::string& status_text, const std::string& message) {
  Json body = {{"error", {{"code", status}, {"message", message}, {"status", status_text}}}};
  return {status, message, body.dump()};
}

// A missing key is answered with 403 here, where the two other checks use 401.
std::optional<Refusal> check_gemini(const ModelMock::Request& r) {
  auto bad = [](const std::string& m) { return gemini_refusal(400, "INVALID_ARGUMENT", m); };
  if (r.key.empty())
    return gemini_refusal(403, "PERMISSION_DENIED",
                          "Method doesn't allow unregistered callers (callers without established identity). Please "
                          "use API Key or other form of API consumer identity to call this API.");
  const Json& b = r.json;
  if (!b.is_object()) return bad("Invalid JSON payload received.");
  const Json* contents = find(b, "contents");
  if (!contents || !contents->is_array() || contents->empty())
    return bad("* GenerateContentRequest.contents: contents is not specified");
  for (size_t i = 0; i < contents->size(); ++i) {
    // An entry that is no object also ends up without parts, and so gets the same refusal as one
    // with an empty list.
    const Json* parts = find((*contents)[i], "parts");
    if (!parts || !parts->is_array() || parts->empty())
      return bad(fmt::format("* GenerateContentRequest.contents[{}].parts: contents.parts must not be empty.", i));
  }
  if (const Json* config = find(b, "generationConfig")) {
    if (const Json* t = find(*config, "temperature"); t && (!t->is_number() || t->get<double>() < 0 || t->get<double>() > 2))
      return bad("* GenerateContentRequest.generation_config.temperature: must be between 0 and 2");
  }
  if (const Json* tools = find(b, "tools")) {
    if (!tools->is_array()) return bad("Invalid value at 'tools'");
    static const std::regex name_rule("^[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}$");
    // Declared outside the loop, so a name is caught as a duplicate even when its two declarations
    // stand in different entries of "tools".
    std::set<std::string> declared;
    for (size_t i = 0; i < tools->size(); ++i) {
      // Both spellings of the key are accepted, the one with underscores first. An entry with
      // neither is skipped, not refused.
      const Json* decls = find((*tools)[i], "function_declarations");
      if (!decls) decls = find((*tools)[i], "functionDeclarations");
      if (!decls || !decls->is_array()) continue;
      for (size_t k = 0; k < decls->size(); ++k) {
        const Json& d = (*decls)[k];
        std::string at = fmt::format("* GenerateContentRequest.tools[{}].function_declarations[{}]", i, k);
        // The first character is a letter or an underscore and up to 63 more may follow, so "1st"
        // fails while "a.b:c" passes, which the other providers' rules would refuse.
        if (!std::regex_match(text_of(find(d, "name")), name_rule)) return bad(at + ".name: Invalid function name.");
        if (!declared.insert(text_of(find(d, "name"))).second)
          return bad("Duplicate function declaration found: " + text_of(find(d, "name")));
        // A declaration the model is to call with arguments has to tell it their schema.
        const Json* p = find(d, "parameters");
        if (!p || !p->is_object() || !find(*p, "type"))
          return bad(at + ".parameters: the schema of the function's arguments is missing");
      }
    }
  }
  return std::nullopt;
}

std::optional<Refusal> check(const ModelMock::Request& r) {
  switch (r.provider) {
    case LLMProvider::Anthropic: return check_anthropic(r);
    case LLMProvider::OpenAI: return check_openai(r);
    case LLMProvider::Gemini: return check_gemini(r);
  }
  return std::nullopt;
}

// The cast to unsigned char matters: tolower() is undefined for negative values, which bytes above
// 127 can be in a plain char.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Names are compared without regard to case, as HTTP requires. The first match wins, and an absent
// header reads the same as an empty one.
std::string ModelMock::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

// Tells which tool the request obliges the model to call, or "" if none. Anthropic and OpenAI name
// it in "tool_choice". For Gemini the tool counts as forced when the request declares exactly one
// function in exactly one tool entry, so a request offering two gives "".
std::string ModelMock::Request::forced_tool() const {
  switch (provider) {
    case LLMProvider::Anthropic:
      if (const Json* c = find(json, "tool_choice"); c && text_of(find(*c, "type")) == "tool") return text_of(find(*c, "name"));
      return "";
    case LLMProvider::OpenAI:
      // A plain word such as "auto" is no object and gives "". The temporary made for the lookup
      // lives until the end of the return statement, by which time the name has been copied out.
      if (const Json* c = find(json, "tool_choice"); c && c->is_object()) return text_of(find(find(*c, "function") ? (*c)["function"] : Json(), "name"));
      return "";
    case LLMProvider::Gemini: {
      const Json* tools = find(json, "tools");
      if (!tools || !tools->is_array() || tools->size() != 1) return "";
      const Json* decls = find((*tools)[0], "function_declarations");
      if (!decls) decls = find((*tools)[0], "functionDeclarations");
      if (!decls || !decls->is_array() || decls->size() != 1) return "";
      return text_of(find((*decls)[0], "name"));
    }
  }
  return "";
}

// An empty tool name tells tool_answer() to leave the call out, so the null input is not used.
std::string ModelMock::text_answer(LLMProvider p, const std::string& text) { return tool_answer(p, "", nullptr, text); }

std::string ModelMock::tool_answer(LLMProvider p, const std::string& tool, const Json& input, const std::string& text) {
  switch (p) {
    case LLMProvider::Anthropic: {
      Json content = Json::array();
      // Text goes in if there is some, or if there is no tool, so the content list has at least
      // one block even for an empty text.
      if (!text.empty() || tool.empty()) content.push_back({{"type", "text"}, {"text", text}});
      if (!tool.empty()) content.push_back({{"type", "tool_use"}, {"id", "toolu_mock_1"}, {"name", tool}, {"input", input}});
      return Json{{"id", "msg_mock"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-4-20250514"},
                  {"content", content}, {"stop_reason", tool.empty() ? "end_turn" : "tool_use"},
                  {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
          .dump();
    }
    case LLMProvider::Gemini: {
      Json parts = Json::array();
      if (!text.empty() || tool.empty()) parts.push_back({{"text", text}});
      if (!tool.empty()) parts.push_back({{"functionCall", {{"name", tool}, {"args", input}}}});
      // The arrays are spelled out because the JSON library turns a bare brace list into an object
      // when its elements look like key and value pairs.
      return Json{{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", parts}}},
                                               {"finishReason", "STOP"}, {"index", 0}}})},
                  {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}}
          .dump();
    }
    case LLMProvider::OpenAI: {
      // An answer that only makes a call has null content, while an empty text without a call
      // stays "".
      Json message = {{"role", "assistant"}, {"content", text.empty() && !tool.empty() ? Json(nullptr) : Json(text)},
                      {"refusal", nullptr}};
      if (!tool.empty())
        message["tool_calls"] = Json::array(
            {{{"id", "call_mock_1"}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", input.dump()}}}}});
      return Json{{"id", "chatcmpl-mock"}, {"object", "chat.completion"}, {"created", 1}, {"model", "gpt-4.1-mini"},
                  {"choices", Json::array({{{"index", 0}, {"message", message}, {"logprobs", nullptr},
                                            {"finish_reason", tool.empty() ? "stop" : "tool_calls"}}})},
                  {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
          .dump();
    }
  }
  return "";
}

ModelMock::ModelMock(bool set_environment) : set_environment_(set_environment) {
  // Builds one handler for each provider. The provider is captured by value because the handler
  // outlives this call, and `this` stays valid because the destructor stops the server before the
  // members go.
  auto route = [this](LLMProvider p) {
    return [this, p](const httplib::Request& req, httplib::Response& res) { handle(p, req, res); };
  };
  server_.server().Post("/v1/messages", route(LLMProvider::Anthropic));
  server_.server().Post("/v1/chat/completions", route(LLMProvider::OpenAI));
  // A pattern, because the model's name is part of the path here and not of the body.
  server_.server().Post(R"(/v1beta/models/[^/]+:generateContent)", route(LLMProvider::Gemini));
  // A program under test may fork (a web driver, a server): the listening socket stays ours.
  server_.server().set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  // Comes after the routes and the socket options, which must be in place when the listening
  // socket is made, and before the environment is set, since the port is known only now.
  url_ = server_.start();
  if (set_environment_)
    for (const char* v : kBaseVars) set_env(v, url_);
}

ModelMock::~ModelMock() {
  {
    // Set and announced before the server is stopped: stopping waits for running handlers, and a
    // held one would otherwise sit out its full 30 seconds.
    std::lock_guard l(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  server_.stop();
  // The variables are removed, so a value one of them had before the mock was made does not come
  // back.
  if (set_environment_)
    for (const char* v : kBaseVars) unset_env(v);
}

void ModelMock::handle(LLMProvider provider, const httplib::Request& req, httplib::Response& res) {
  Request r;
  r.provider = provider;
  r.path = req.path;
  r.target = req.target;
  r.headers = req.headers;
  r.body = req.body;
  r.key_param = req.get_param_value("key");
  // Parsing without exceptions marks a malformed body as discarded. It is then stored as null,
  // which the checks refuse for not being an object, and the request is recorded all the same.
  r.json = Json::parse(req.body, nullptr, false);
  if (r.json.is_discarded()) r.json = nullptr;
  switch (provider) {
    case LLMProvider::Anthropic: {
      // The API takes an API key in "x-api-key", a token as a bearer.
      std::string auth = r.header("Authorization");
      // "x-api-key" wins if both headers are present. "Bearer " is 7 characters long, so the token
      // starts at offset 7; any other scheme leaves the key empty and leads to a 401.
      r.key = !r.header("x-api-key").empty() ? r.header("x-api-key") : auth.starts_with("Bearer ") ? auth.substr(7) : "";
      break;
    }
    case LLMProvider::OpenAI: {
      std::string auth = r.header("Authorization");
      if (auth.starts_with("Bearer ")) r.key = auth.substr(7);
      break;
    }
    // The query parameter comes before the header when both carry a key.
    case LLMProvider::Gemini: r.key = !r.key_param.empty() ? r.key_param : r.header("x-goog-api-key"); break;
  }
  if (provider == LLMProvider::Gemini) {
    // "/models/" is 8 characters long. In "/v1beta/models/g:generateContent" it starts at 7, so
    // the name starts at 15 and ends before the colon at 16, giving "g". The route's pattern
    // guarantees both marks.
    auto from = r.path.find("/models/") + 8;
    r.model = r.path.substr(from, r.path.find(':', from) - from);
  } else {
    r.model = text_of(find(r.json, "model"));
  }
  // Works on the local request alone, so it can run before the lock is taken.
  auto refusal = check(r);
  if (refusal) r.refusal = std::string(llm::provider_text(provider)) + ": " + refusal->message;

  Reply reply;
  Hold hold = Hold::None;
  {
    std::unique_lock l(mutex_);
    // Counted from 1 and set under the same lock as the insertion, so request n is at index n - 1
    // even when several arrive together.
    r.number = requests_.size() + 1;
    requests_.push_back(r);
    // Announced before any hold begins, so wait_requests() can see a request whose answer is still
    // being held.
    changed_.notify_all();
    if (refusal) {
      // A refused request uses up no scripted reply and is not held, so the script stays in step
      // with the requests that passed.
      reply = {refusal->status, refusal->body};
    } else {
      hold = hold_;
      // The reply is chosen after the wait, which gives up the lock meanwhile, so a test may still
      // script the answer to a request that is already held.
      if (hold == Hold::BeforeHead) wait_released(l);
      reply = next_reply(r);
    }
  }
  res.status = reply.status;
  if (hold != Hold::InBody) {
    res.set_content(reply.body, "application/json");
    return;
  }
  std::string body = reply.body;
  // The body is captured by copy because the library calls this provider after the handler has
  // returned and its local variables are gone.
  res.set_chunked_content_provider("application/json", [this, body](size_t, httplib::DataSink& sink) {
    // The first half rounds down: of 5 bytes, 2 go out now and 3 after the release.
    sink.write(body.data(), body.size() / 2);
    {
      std::unique_lock l(mutex_);
      // Raised after the first half has been written, so a test that waits for it acts in the
      // middle of an answer.
      in_body_ = true;
      changed_.notify_all();
      wait_released(l);
    }
    sink.write(body.data() + body.size() / 2, body.size() - body.size() / 2);
    sink.done();
    std::lock_guard l(mutex_);
    body_finished_ = true;
    return true;
  });
}

// Sources in order: the queued script, the responder, the standing reply, then a default that
// calls the forced tool or says "Hello". The caller holds the mutex, and the responder and the
// forced-input function run under it, so neither may call the mock's own locking methods.
ModelMock::Reply ModelMock::next_reply(const Request& r) {
  if (!script_.empty()) {
    Reply next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  if (responder_) return responder_(r);
  if (always_) return *always_;
  std::string tool = r.forced_tool();
  if (tool.empty()) return {200, text_answer(r.provider, "Hello")};
  return {200, tool_answer(r.provider, tool, forced_input_ ? forced_input_(tool) : Json::object())};
}

void ModelMock::wait_released(std::unique_lock<std::mutex>& lock) {
  // Returns at once if a release has already happened, and gives up the lock while it sleeps. When
  // the bound passes, the answer goes out as if released.
  changed_.wait_for(lock, kHoldBound, [this] { return released_ || closing_; });
}

// Each queued reply serves one request, in the order added.
void ModelMock::answer(std::string body, int status) {
  std::lock_guard l(mutex_);
  script_.push_back({status, std::move(body)});
}

// Stays in force for later requests, and a second call replaces it. Queued replies and a responder
// come before it.
void ModelMock::always(int status, std::string body) {
  std::lock_guard l(mutex_);
  always_ = Reply{status, std::move(body)};
}

void ModelMock::respond_with(Responder responder) {
  std::lock_guard l(mutex_);
  responder_ = std::move(responder);
}

void ModelMock::forced_input(std::function<Json(const std::string&)> input) {
  std::lock_guard l(mutex_);
  forced_input_ = std::move(input);
}

// Applies to each accepted request from now on, until release(). Clearing the flag is needed
// because an earlier release would otherwise let the next request straight through.
void ModelMock::hold(Hold where) {
  std::lock_guard l(mutex_);
  hold_ = where;
  released_ = false;
}

// Frees the waiting handlers and also ends the hold for later requests. The released flag stays
// set until hold() is called again.
void ModelMock::release() {
  std::lock_guard l(mutex_);
  released_ = true;
  hold_ = Hold::None;
  changed_.notify_all();
}

bool ModelMock::released() {
  std::lock_guard l(mutex_);
  return released_;
}

bool ModelMock::body_finished() {
  std::lock_guard l(mutex_);
  return body_finished_;
}

// Counts from the mock's construction and includes refused requests; more than n also satisfies
// it.
bool ModelMock::wait_requests(size_t n) {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, kWaitBound, [&] { return requests_.size() >= n; });
}

bool ModelMock::wait_in_body() {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, kWaitBound, [&] { return in_body_; });
}

std::vector<ModelMock::Request> ModelMock::requests() {
  std::lock_guard l(mutex_);
  return requests_;
}

// One entry for each request, with null where the body was not valid JSON, so the positions match
// those of requests().
std::vector<Json> ModelMock::bodies() {
  std::lock_guard l(mutex_);
  std::vector<Json> out;
  for (const auto& r : requests_) out.push_back(r.json);
  return out;
}

size_t ModelMock::count() {
  std::lock_guard l(mutex_);
  return requests_.size();
}

// Gives a default-made request when none has arrived, so a caller that must tell the two apart
// should look at count() first.
ModelMock::Request ModelMock::last() {
  std::lock_guard l(mutex_);
  return requests_.empty() ? Request{} : requests_.back();
}

// Empty when all requests so far passed the checks, so a test can assert that the client sent only
// well-formed ones. An error status scripted by the test does not appear here.
std::vector<std::string> ModelMock::refusals() {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    if (r.refusal) out.push_back(*r.refusal);
  return out;
}

}  // namespace quillora::testing
