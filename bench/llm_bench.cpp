// Request building and answer parsing of the three provider clients, per round of a 50-turn
// conversation with 40 tools (the conversation form converted, the body written in its wire form;
// the answer parsed and read).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "llm/claude_provider.hpp"
#include "llm/conversions.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using namespace quillora::llm;

namespace {

// Feeds one fixed conversation and tool list to three benchmarks that differ in the provider
// client they drive. Each prepares its request and a canned answer text before the timed loop;
// inside it, a body is built and wrapped into a request, then the answer is parsed from text and
// read into a response. No send call is made, so the figures cover the clients' own work. The
// shared data is built once and kept for all three, so a benchmark must not change it.
std::vector<ToolSpec> forty_tools() {
  std::vector<ToolSpec> tools;
  for (int i = 0; i < 40; ++i) {
    // Parsed anew on each pass because the schema is moved into its ToolSpec at the end of it.
    Json schema = Json::parse(R"({"type":"object","$schema":"http://json-schema.org/draft-07/schema#",
      "properties":{"path":{"type":"string","description":"A file path","format":"uri"},
      "limit":{"type":["integer","null"],"minimum":1,"maximum":100,"default":10},
      "mode":{"type":"string","enum":["a","b","c"]},"tags":{"type":"array","items":{"type":"string"}},
      "options":{"type":"object","properties":{"deep":{"type":"boolean"}},"anyOf":[{"required":["deep"]}]}},
      "required":["path"],"additionalProperties":false})");
    // Names run from tool_0 to tool_39, so tool_1 in the canned answers and tool_3 in the
    // conversation both exist in the list.
    tools.push_back({"tool_" + std::to_string(i), "Does thing number " + std::to_string(i), std::move(schema)});
  }
  return tools;
}

// 50 turns: user texts, assistant turns with a tool call, and the tool results that answer them.
std::vector<Json> fifty_turns() {
  std::vector<Json> m;
  const std::string text(400, 'w');
  for (int i = 0; m.size() < 50; ++i) {
    // One id per pass ties the tool_use block to the tool_result that answers it.
    std::string id = "toolu_" + std::to_string(i);
    m.push_back(Json{{"role", "user"}, {"content", "Question " + std::to_string(i) + " " + text}});
    m.push_back(Json{{"role", "assistant"},
                     {"content", Json::array({Json{{"type", "text"}, {"text", text}},
                                              Json{{"type", "tool_use"}, {"id", id}, {"name", "tool_3"},
                                                   {"input", Json{{"path", "/tmp/x"}, {"limit", 5}}}}})}});
    m.push_back(Json{{"role", "user"},
                     {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", false},
                                                   {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}});
  }
  // Each pass adds three messages and the size is tested only between passes: 16 passes give 48,
  // the 17th gives 51, and the cut drops its tool_result.
  m.resize(50);
  return m;
}

// All three answers carry this same text, so their parsing costs are compared on equal content.
const std::string kText(600, 'a');

// Returns text rather than a Json value, so that the timed loop has to pay for parsing it.
std::string claude_answer() {
  return dump_json(Json{{"content", Json::array({Json{{"type", "text"}, {"text", kText}},
                                                 Json{{"type", "tool_use"}, {"id", "toolu_x"}, {"name", "tool_1"},
                                                      {"input", Json{{"path", "/a"}}}}})}});
}
std::string gemini_answer() {
  return dump_json(Json{{"candidates", Json::array({Json{{"content", Json{{"parts", Json::array({
                                                                          Json{{"text", kText}},
                                                                          Json{{"functionCall", Json{{"name", "tool_1"}, {"args", Json{{"path", "/a"}}}}}}})}}}}})}});
}
// Here the call's arguments are JSON text inside a string, while the other two answers nest an
// object.
std::string openai_answer() {
  return dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", kText},
                                                                         {"tool_calls", Json::array({Json{{"id", "call_1"}, {"type", "function"},
                                                                                                          {"function", Json{{"name", "tool_1"}, {"arguments", "{\"path\":\"/a\"}"}}}}})}}}}})}});
}

struct Fixture {
  quillora::testing::TempHome home;
  std::vector<Json> messages = fifty_turns();
  std::vector<ToolSpec> tools = forty_tools();
};

// Built on the first call, by whichever benchmark runs first. Each one calls it before
// constructing its provider and before its loop, so the temporary home is up by then and the setup
// is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ClaudeRound(benchmark::State& state) {
  auto& f = fixture();
  ClaudeProvider p("k");
  // Converted once outside the loop, so tool conversion is not in this figure.
  auto defs = p.convert_tools(f.tools);
  const LLMRequest request{.messages = f.messages, .system_prompt = "You help."};
  std::string answer = claude_answer();
  for (auto _ : state) {
    auto req = p.build_request(p.build_body(request, defs));
    auto parsed = parse_json(answer);
    // Both results are dereferenced directly, so the canned answer must stay valid in this
    // provider's form.
    auto r = ClaudeProvider::parse_response(*parsed);
    // Using the sizes keeps the compiler from discarding the work that produced them.
    benchmark::DoNotOptimize(req.body->size());
    benchmark::DoNotOptimize(r->content.size());
  }
}

void BM_GeminiRound(benchmark::State& state) {
  auto& f = fixture();
  GeminiProvider p("k");
  // The tools travel in the request instead of being converted beforehand, so what build_body does
  // with them is timed.
  const LLMRequest request{.messages = f.messages, .system_prompt = "You help.", .tools = f.tools};
  std::string answer = gemini_answer();
  for (auto _ : state) {
    auto req = p.build_request(p.build_body(request), {});
    auto parsed = parse_json(answer);
    auto r = parse_gemini_response(*parsed);
    benchmark::DoNotOptimize(req.body->size());
    benchmark::DoNotOptimize(r->content.size());
  }
}

void BM_OpenAIRound(benchmark::State& state) {
  auto& f = fixture();
  OpenAIProvider p("k");
  auto defs = p.convert_tools(f.tools);
  const LLMRequest request{.messages = f.messages, .system_prompt = "You help."};
  std::string answer = openai_answer();
  for (auto _ : state) {
    auto req = p.build_request(p.build_body(request, defs));
    auto parsed = parse_json(answer);
    auto r = parse_openai_response(*parsed);
    benchmark::DoNotOptimize(req.body->size());
    benchmark::DoNotOptimize(r->content.size());
  }
}

}  // namespace

BENCHMARK(BM_ClaudeRound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeminiRound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAIRound)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
