// The pure conversions of the provider clients: message forms, schema clean-ups, answer parsing.
#include <gtest/gtest.h>

#include "llm/claude_provider.hpp"
#include "llm/client.hpp"
#include "llm/conversions.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"
#include "support/secret_watch.hpp"
#include "support/test_helpers.hpp"

using namespace quillora;
using namespace quillora::llm;

namespace {

using quillora::testing::json_text;

// Compares as the wire does: key order of objects does not matter, values do.
std::string wire(const Json& v) { return body_text(v); }
std::string wire(const std::vector<Json>& v) { return body_text(Json(v)); }
std::vector<Json> list(std::string_view text) { return json_text(text).get<std::vector<Json>>(); }

}  // namespace

TEST(LlmShared, AssistantContentAndToolResultBlocks) {
  ToolCall a{"t1", "search", json_text(R"({"q":"x"})")};
  ToolCall b{"t2", "read", json_text("null")};
  EXPECT_TRUE(assistant_content("", {}).empty());
  EXPECT_EQ(wire(assistant_content("Hi", {})), R"([{"text":"Hi","type":"text"}])");
  EXPECT_EQ(wire(assistant_content("", {a, b})),
            R"([{"id":"t1","input":{"q":"x"},"name":"search","type":"tool_use"},)"
            R"({"id":"t2","input":null,"name":"read","type":"tool_use"}])");

  struct Case {
    ToolResultBlock block;
    std::string text;
    bool is_error;
  };
  for (const auto& c : std::vector<Case>{
           {{"u", std::nullopt, Json("abc")}, "\"abc\"", false},
           {{"u", std::nullopt, std::nullopt}, "No result data", false},
           {{"u", "boom", std::nullopt}, "boom", true},
           {{"u", "boom", Json(true)}, "true", true},
           {{"u", std::nullopt, json_text(R"({"a":[1]})")}, "{\n  \"a\": [\n    1\n  ]\n}", false},
           // A result as an MCP server writes it ("type" before "text"): its text lists members in
           // ascending order, at every depth.
           {{"u", std::nullopt, json_text(R"({"content":[{"type":"text","text":"hi"}],"isError":false})")},
            "{\n  \"content\": [\n    {\n      \"text\": \"hi\",\n      \"type\": \"text\"\n    }\n  ],\n  "
            "\"isError\": false\n}",
            false},
           {{"u", std::nullopt, Json(std::string("\xff"))}, "Failed to serialize result", false},
       }) {
    Json b = c.block.to_block();
    EXPECT_EQ(b["content"][0]["text"], c.text);
    EXPECT_EQ(b["is_error"], c.is_error);
    EXPECT_EQ(b["tool_use_id"], "u");
    EXPECT_EQ(b["type"], "tool_result");
  }
}

// A preview of a log line is cleaned before it is cut: a held secret that runs past the cut leaves
// none of its characters (the log's own cleaning would no longer know the cut part for a secret).
TEST(LlmShared, PreviewsLoseHeldSecretsBeforeTheyAreCut) {
  const std::string key = "sk-ant-api03-previewSECRET0123";
  const SecretHold held(SecretSet{key});
  const struct {
    const char* what;
    std::string text, shown;
  } cases[] = {
      {"across the cut", std::string(30, 'x') + key + " tail", std::string(30, 'x') + "[redacted] tail"},
      {"JSON-escaped across the cut", std::string(30, 'x') + "sk-ant-api03-preview\u0053ECRET0123",
       std::string(30, 'x') + "[redacted]"},
      {"within the preview", "key " + key, "key [redacted]"},
      {"no secret", std::string(60, 'y'), std::string(50, 'y') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shown = preview(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_FALSE(quillora::testing::leaks(shown, key)) << shown;
  }
}

TEST(LlmShared, PreviewsCountCharactersAndTrimUnicodeSpace) {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "é";
  EXPECT_EQ(preview(long_text), long_text.substr(0, 100) + "...");
  EXPECT_EQ(preview(long_text.substr(0, 100)), long_text.substr(0, 100));
  EXPECT_EQ(preview(std::string(49, 'a') + "€"), std::string(49, 'a') + "€");
  EXPECT_EQ(preview(std::string(49, 'a') + "€xy"), std::string(49, 'a') + "€...");
  EXPECT_EQ(trim_white_space("\u3000 Hello\n\u00a0"), "Hello");
  EXPECT_EQ(trim_start_white_space("  I need to"), "I need to");
  EXPECT_EQ(without_address("bad http://h/x?key=s3cr3t-k3y and s3cr3t-k3y", "http://h/x?key=s3cr3t-k3y"),
            "bad  and s3cr3t-k3y");
  Error e = redacted(Error(ErrorKind::refused, "bad s3cr3t-k3y and s3cr3t-k3y"), SecretSet{"s3cr3t-k3y"});
  EXPECT_EQ(e.text, "bad [redacted] and [redacted]");
  EXPECT_EQ(e.kind, ErrorKind::refused);
}

TEST(ClaudeClient, ThoughtsTextAndToolUses) {
  struct Case {
    const char* answer;
    std::string content;
    std::optional<std::string> thoughts;
    size_t calls;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"content":[{"type":"text","text":"  I need to check"}]})", "", "  I need to check", 0, ""},
           {R"({"content":[{"type":"text","text":"Let me think a"},{"type":"text","text":"Plain"},)"
            R"({"type":"text","text":"First, I'll b"}]})",
            "Plain", "First, I'll b", 0, ""},
           {R"({"content":[{"type":"text","text":"A"},{"type":"thinking","thinking":"x"},{"type":"text","text":"B"}]})",
            "AB", std::nullopt, 0, ""},
           {R"({"content":[{"type":"tool_use","id":"1","name":"n","input":{}},{"type":"tool_use","id":"2","name":"n"}]})",
            "", std::nullopt, 0, "Tool use block missing input"},
           {R"({"content":[{"type":"tool_use","id":1,"name":"n","input":{}}]})", "", std::nullopt, 0,
            "Tool use block missing id"},
           {R"({"content":[{"type":"tool_use","id":"1","input":{}}]})", "", std::nullopt, 0,
            "Tool use block missing name"},
           {R"({"content":[{"type":"tool_use","id":"1","name":"n","input":null},{"type":"text","text":"t"}]})", "t",
            std::nullopt, 1, ""},
           {R"({"content":"text"})", "", std::nullopt, 0, "Invalid response: \"content\" is missing or not a list"},
           {R"({"content":[1,null,{"type":5},{"type":"text","text":7}]})", "", std::nullopt, 0, ""},
           {R"([])", "", std::nullopt, 0, "Invalid response: \"content\" is missing or not a list"},
           {R"({"id":"msg_1","type":"message"})", "", std::nullopt, 0,
            "Invalid response: \"content\" is missing or not a list"},
       }) {
    auto r = ClaudeProvider::parse_response(json_text(c.answer));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::invalid);
      continue;
    }
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(r->content, c.content) << c.answer;
    EXPECT_EQ(r->thoughts, c.thoughts) << c.answer;
    EXPECT_EQ(r->tool_uses.size(), c.calls) << c.answer;
  }
}

TEST(ClaudeClient, SchemaCleanUp) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {
           Case{R"({"anyOf":[{}],"type":"object","properties":{"a":{"type":["integer","null"]},"b":{"oneOf":[{}],"type":"file"}}})",
                R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"})"},
           Case{R"({"type":["null"]})", R"({"type":["null"]})"},
           Case{R"({"type":["null","null"]})", R"({"type":"string"})"},
           Case{R"({"type":"date"})", R"({"type":"string"})"},
           Case{R"({"type":7,"properties":[1],"items":{"allOf":[]},"additionalProperties":true})",
                R"({"additionalProperties":true,"items":{},"properties":[1],"type":7})"},
           Case{R"({"$defs":{"x":{"anyOf":[]}},"required":["a"],"default":{"oneOf":1}})",
                R"({"$defs":{"x":{"anyOf":[]}},"default":{"oneOf":1},"required":["a"]})"},
           Case{R"([{"oneOf":1}])", R"([{}])"},
       }) {
    EXPECT_EQ(wire(sanitize_claude_schema(json_text(c.in), true)), c.out) << c.in;
  }
  ClaudeProvider p("k");
  auto defs = p.convert_tools({{"t", std::nullopt, json_text(R"({"type":"object"})")}});
  EXPECT_EQ(wire(defs), R"([{"description":null,"input_schema":{"type":"object"},"name":"t"}])");
}

TEST(GeminiProvider, ContentsFromTheConversationForm) {
  struct Case {
    const char* messages;
    const char* contents;
  };
  for (auto c : {
           Case{R"([{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image","source":{}}]}])",
                R"([{"parts":[{"text":"hi"}],"role":"USER"}])"},
           Case{R"([{"role":"user","content":[{"type":"document","source":{}}]}])",
                R"([{"parts":[{"text":""}],"role":"USER"}])"},
           Case{R"([{"role":"system","content":"x"},{"role":"system","content":[{"type":"text","text":"x"}]}])",
                R"([{"parts":[{"text":"System: x"}],"role":"USER"},{"parts":[{"text":"x"}],"role":"USER"}])"},
           Case{R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"1","name":"f","input":{"q":1}},)"
                R"({"type":"tool_use","id":"2","name":"g"}]},)"
                R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":[{"type":"text","text":"r"}],"is_error":true},)"
                R"({"type":"tool_result","tool_use_id":"2","content":"ok","is_error":false}]}])",
                R"([{"parts":[{"text":"a"},{"functionCall":{"args":{"q":1},"name":"f"}},{"functionCall":{"args":null,"name":"g"}}],"role":"MODEL"},)"
                R"({"parts":[{"functionResponse":{"name":"f","response":{"result":{"error":[{"text":"r","type":"text"}]}}}},)"
                R"({"functionResponse":{"name":"g","response":{"result":"ok"}}}],"role":"FUNCTION"}])"},
           Case{R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"zz"},{"type":"tool_result"}]}])",
                R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":null}}},)"
                R"({"functionResponse":{"name":"unknown","response":{"result":null}}}],"role":"FUNCTION"}])"},
           Case{R"([{"role":"assistant","content":null},{"content":"x"},{"role":3,"content":[{"type":"text"}]},{"role":"assistant","content":"y"}])",
                R"([{"parts":[{"text":"[Empty message]"}],"role":"USER"},{"parts":[{"text":"x"}],"role":"USER"},)"
                R"({"parts":[{"text":""}],"role":"USER"},{"parts":[{"text":"y"}],"role":"MODEL"}])"},
           Case{R"([])", R"([])"},
       }) {
    auto messages = list(c.messages);
    EXPECT_EQ(wire(build_gemini_contents(messages, collect_tool_names(messages))), c.contents) << c.messages;
  }
}

TEST(GeminiProvider, SchemaCleanUpKeepsPropertyNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {
           Case{R"({"type":["string","null"]})", R"({"nullable":true,"type":"string"})"},
           Case{R"({"type":["null","null"]})", R"({"nullable":true,"type":"string"})"},
           Case{R"({"type":["integer","string"]})", R"({"type":"integer"})"},
           Case{R"({"type":["null","integer","string"]})", R"({"type":"null"})"},
           Case{R"({"type":["string"]})", R"({"type":["string"]})"},
           Case{R"({"type":"string","format":"uri"})", R"({"type":"string"})"},
           Case{R"({"type":"string","format":"date-time"})", R"({"format":"date-time","type":"string"})"},
           Case{R"({"type":"integer","format":"int32","minimum":1,"maximum":2,"default":1})",
                R"({"format":"int32","type":"integer"})"},
           Case{R"({"items":{"oneOf":[],"anyOf":[{"x":[{"allOf":1}]}]},"list":[{"optional":true}]})",
                R"({"items":{},"list":[{}]})"},
           // Parameters named like keywords stay, with their own schemas cleaned.
           Case{R"({"type":"object","required":["default","minimum"],"properties":{"default":{"type":"string","default":"a"},)"
                R"("minimum":{"type":"integer"},"type":{"type":["string","null"]}},"$defs":{"optional":{"maximum":3}}})",
                R"({"$defs":{"optional":{}},"properties":{"default":{"type":"string"},"minimum":{"type":"integer"},)"
                R"("type":{"nullable":true,"type":"string"}},"required":["default","minimum"],"type":"object"})"},
       }) {
    Json s = json_text(c.in);
    sanitize_gemini_schema(s);
    EXPECT_EQ(wire(s), c.out) << c.in;
  }
  Json big = Json::object();
  big["enum"] = Json::array();
  for (int i = 0; i < 121; ++i) big["enum"].push_back(std::to_string(i));
  Json exact = big;
  exact["enum"].erase(120);
  sanitize_gemini_schema(big);
  sanitize_gemini_schema(exact);
  EXPECT_EQ(big["enum"].size(), 120u);
  EXPECT_EQ(exact["enum"].size(), 120u);

  GeminiProvider p("k");
  auto defs = p.convert_tools({{"t", std::nullopt, json_text(R"({"$schema":"x","additionalProperties":false,"type":"object",)"
                                                     R"("properties":{"a":{"type":"array"},"b":{"type":"object","properties":)"
                                                     R"({"c":{"type":"array"}},"additionalProperties":false}}})")}});
  EXPECT_EQ(wire(defs[0]["description"]), "null");
  EXPECT_EQ(wire(build_function_declarations(defs)),
            R"([{"description":null,"name":"t","parameters":{"properties":{"a":{"items":{"type":"string"},"type":"array"},)"
            R"("b":{"additionalProperties":false,"properties":{"c":{"type":"array"}},"type":"object"}},"type":"object"}}])");
  EXPECT_EQ(wire(build_function_declarations(list(R"([{"x":1}])"))),
            R"([{"description":null,"name":null,"parameters":null}])");
}

TEST(GeminiProvider, AnswersAndTheirErrors) {
  struct Case {
    const char* answer;
    std::string content_or_error;
    size_t calls;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"candidates":[{"content":{"parts":[{"text":"  "},{"text":"Hello\n"},{"text":""}]}}]})", "Hello", 0, true},
           {R"({"candidates":[{"content":{"parts":[{"text":"a","functionCall":{"name":"f","args":{"x":1}}},)"
            R"({"functionCall":{"name":"g"}},{"functionCall":{"name":"h","args":null}}]}}]})",
            "a", 3, true},
           {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})", "Function call missing name", 0,
            false},
           {R"({"candidates":{}})", "No candidates in Gemini response", 0, false},
           {R"({})", "No candidates in Gemini response", 0, false},
           {R"([1])", "No candidates in Gemini response", 0, false},
           {R"({"candidates":[]})", "Empty candidates array in Gemini response", 0, false},
           {R"({"candidates":[{}]})", "No parts in candidate content", 0, false},
           {R"({"candidates":[7]})", "No parts in candidate content", 0, false},
           {R"({"candidates":[{"content":{"parts":"x"}}]})", "No parts in candidate content", 0, false},
           {R"({"candidates":[{"content":{"parts":[5,{"text":3}]}}]})", "", 0, true},
       }) {
    auto r = parse_gemini_response(json_text(c.answer));
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.content_or_error);
      continue;
    }
    EXPECT_EQ(r->content, c.content_or_error);
    ASSERT_EQ(r->tool_calls.size(), c.calls);
    for (const auto& call : r->tool_calls) {
      EXPECT_EQ(call.id.size(), 41u);
      EXPECT_TRUE(call.id.starts_with("call_"));
    }
    if (c.calls == 3) {
      EXPECT_NE(r->tool_calls[0].id, r->tool_calls[1].id);
      EXPECT_EQ(wire(r->tool_calls[1].input), "{}");
      EXPECT_EQ(wire(r->tool_calls[2].input), "null");
    }
  }
}

TEST(GeminiProvider, LogDigests) {
  auto messages = list(R"([{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"f","input":{}}]},)"
                       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"done","is_error":true},)"
                       R"({"type":"tool_result","tool_use_id":"9"}]},{"role":"user","content":"hi"},{"content":[]}])");
  EXPECT_EQ(gemini_conversation_digest(messages),
            "  └─ assistant: [Empty Message]\n      └─ 🔧 f (pending)\n"
            "  └─ user: [Tool Results]\n      └─ ❌ f → done\n      └─ ✅ 9 → ...\n"
            "  └─ user: \"hi\"\n  └─ UNKNOWN: [Empty Message]\n");
  EXPECT_EQ(gemini_tool_call_list({}), "  └─ None\n");
  EXPECT_EQ(gemini_tool_call_list({{"1", "f", json_text(R"({"b":true,"a":"x","c":1,"d":null})")},
                                   {"2", "g", json_text(R"({"s":"abcdefghijklmnopqrstuvwxyz","n":null})")},
                                   {"3", "h", json_text("[1]")}}),
            "  └─ f(a: \"x\", b: true, c: 1...)\n  └─ g(n: ..., s: \"abcdefghijklmnopqrst\")\n  └─ h()\n");
}

TEST(OpenAIProvider, MessagesFromTheConversationForm) {
  struct Case {
    const char* model;
    const char* messages;
    const char* out;
  };
  for (auto c : {
           Case{"gpt-4.1-mini",
                R"([{"role":"user","content":[{"type":"text","text":"t"},{"type":"image"}]},{"role":"user","content":[{"type":"image"}]}])",
                R"([{"content":"t","role":"user"},{"content":"[empty]","role":"user"}])"},
           Case{"gpt-4.1-mini",
                R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},)"
                R"({"type":"text","text":"lost"},{"type":"tool_result","content":"x"}]}])",
                R"([{"content":"a\nb","role":"tool","tool_call_id":"a"},{"content":"\"x\"","role":"tool","tool_call_id":"unknown"}])"},
           Case{"gpt-4.1-mini",
                R"([{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"a","content":"x"},{"type":"text","text":"kept"}]}])",
                R"([{"content":"kept","role":"assistant"}])"},
           Case{"gpt-4.1-mini",
                R"([{"role":"assistant","content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"c1","name":"f","input":{"a":1}},{"type":"text","text":"lo"}]},)"
                R"({"role":"assistant","content":[{"type":"tool_use"}]}])",
                R"([{"content":"Hello","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","type":"function"}]},)"
                R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"unknown"},"id":"call_unknown","type":"function"}]}])"},
           Case{"gpt-4.1-mini", R"([{"role":"user","content":null},{"content":"x"},{"role":"user","content":{}}])",
                R"([{"content":"[unknown content format]","role":"user"},{"content":"x","role":"user"},)"
                R"({"content":"[unknown content format]","role":"user"}])"},
           Case{"o3", R"([{"role":"system","content":"s"},{"role":"system","content":[{"type":"text","text":"s"}]}])",
                R"([{"content":"s","role":"developer"},{"content":"s","role":"system"}])"},
           Case{"gpt-4.1", R"([{"role":"system","content":"s"}])", R"([{"content":"s","role":"system"}])"},
           // Arguments and a tool result that is no block list are texts: their members ascend.
           Case{"gpt-4.1-mini",
                R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"b":{"z":1,"y":2},"a":1}}]},)"
                R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":{"z":1,"a":[{"d":1,"c":2}]}}]}])",
                R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1,\"b\":{\"y\":2,\"z\":1}}","name":"f"},"id":"c1","type":"function"}]},)"
                R"({"content":"{\"a\":[{\"c\":2,\"d\":1}],\"z\":1}","role":"tool","tool_call_id":"c1"}])"},
       }) {
    EXPECT_EQ(wire(build_openai_messages(list(c.messages), c.model)), c.out) << c.messages;
  }
  EXPECT_TRUE(is_o_series("o3-mini"));
  EXPECT_TRUE(is_o_series("o4-mini"));
  EXPECT_FALSE(is_o_series("o1"));
  EXPECT_FALSE(is_o_series("o"));
}

TEST(OpenAIProvider, SchemaCleanUp) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {
           Case{R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
           Case{R"({"type":["string","number"]})", R"({"type":"string"})"},
           Case{R"({"type":["null","null","integer"]})", R"({"type":"integer"})"},
           Case{R"({"type":["null","null","null"]})", R"({"type":"string"})"},
           Case{R"({"type":"object"})", R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
           Case{R"({"type":"array"})", R"({"items":{"type":"string"},"type":"array"})"},
           Case{R"({"type":"object","properties":{"p":{"anyOf":[],"type":"object"}},"required":["p"],"additionalProperties":{"anyOf":[]}})",
                R"({"additionalProperties":{"anyOf":[]},"properties":{"p":{"additionalProperties":false,"properties":{},"required":[],"type":"object"}},)"
                R"("required":["p"],"type":"object"})"},
           Case{R"({"$ref":"#/x","items":[{"oneOf":[]},{"type":"array"}]})",
                R"({"items":[{},{"items":{"type":"string"},"type":"array"}]})"},
           Case{R"(null)", R"(null)"},
       }) {
    Json s = json_text(c.in);
    sanitize_openai_schema(s);
    EXPECT_EQ(wire(s), c.out) << c.in;
  }
  OpenAIProvider p("k");
  EXPECT_EQ(wire(p.convert_tools({{"t", std::nullopt, json_text("null")}})),
            R"([{"function":{"description":null,"name":"t","parameters":null},"type":"function"}])");
  EXPECT_EQ(p.model(), (LLMModel{LLMProvider::OpenAI, 1}));
}

TEST(OpenAIProvider, AnswersAndArgumentFallbacks) {
  struct Case {
    const char* answer;
    std::string content_or_error;
    std::vector<std::string> inputs;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"choices":[{"message":{"content":"hi","tool_calls":[{"type":"function","id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},)"
            R"({"type":"function","id":"b","function":{"name":"g","arguments":"not json"}},{"type":"function","id":"c","function":{"name":"h"}},)"
            R"({"type":"function","id":"d","function":{"name":"i","arguments":{"y":2}}},{"type":"custom","id":5},{"id":6}]}}]})",
            "hi", {R"({"x":1})", "{}", "{}", "{}"}, true},
           {R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"f"}}]}}]})", "Tool call missing id", {},
            false},
           {R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":"a","function":{"name":1}}]}}]})",
            "Function missing name", {}, false},
           {R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":"a"}]}}]})", "Function missing name", {}, false},
           {R"({"choices":[]})", "", {}, true},
           {R"({})", "", {}, true},
           {R"({"choices":{"message":1}})", "", {}, true},
           {R"({"choices":[{"message":{"content":5,"tool_calls":{}}}]})", "", {}, true},
           {R"({"choices":[7]})", "", {}, true},
           {R"("text")", "", {}, true},
       }) {
    auto r = parse_openai_response(json_text(c.answer));
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.content_or_error);
      continue;
    }
    EXPECT_EQ(r->content, c.content_or_error);
    ASSERT_EQ(r->tool_calls.size(), c.inputs.size()) << c.answer;
    for (size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(wire(r->tool_calls[i].input), c.inputs[i]);
  }
}
