#pragma once
// One canned successful answer per provider, as each API writes it: the text "Hello" and one call
// of the tool "search" with {"q": "x"}.
#include "llm/provider.hpp"

namespace quillora::testing {

inline const char* canned_provider_answer(llm::LLMProvider p) {
  switch (p) {
    case llm::LLMProvider::Anthropic:
      return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"Hello"},)"
             R"({"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"x"}}],"stop_reason":"tool_use","stop_sequence":null,)"
             R"("usage":{"input_tokens":1,"output_tokens":1}})";
    case llm::LLMProvider::Gemini:
      return R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"},{"functionCall":{"name":"search","args":{"q":"x"}}}]},)"
             R"("finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2}})";
    case llm::LLMProvider::OpenAI:
      return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4.1-mini","choices":[{"index":0,)"
             R"("message":{"role":"assistant","content":"Hello","refusal":null,"tool_calls":[{"id":"call_1","type":"function",)"
             R"("function":{"name":"search","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls","logprobs":null}],)"
             R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  }
  return "";
}

}  // namespace quillora::testing
