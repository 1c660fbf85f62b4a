/*
 * Holds what the providers share: writing tool results and assistant turns as content blocks, and
 * choosing the client class for a provider.
 */
#include "llm/client.hpp"

#include "llm/claude_provider.hpp"
#include "llm/conversions.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"

namespace quillora::llm {

Json ToolResultBlock::to_block() const {
  std::string text;
  // A result takes precedence over an error for the text, while is_error depends on the error
  // alone.
  if (result) {
    try {
      // Converting to plain nlohmann::json sorts the object members. Strict handling throws on
      // invalid UTF-8, and the catch turns that into a fixed text.
      text = nlohmann::json(*result).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
      text = "Failed to serialize result";
    }
  } else if (error) {
    text = *error;
  } else {
    text = "No result data";
  }
  Json block = Json::object();
  block["content"] = Json::array({Json{{"text", std::move(text)}, {"type", "text"}}});
  block["is_error"] = error.has_value();
  block["tool_use_id"] = tool_use_id;
  block["type"] = "tool_result";
  return block;
}

std::vector<Json> assistant_content(const std::string& text, const std::vector<ToolCall>& tool_calls) {
  return assistant_blocks(text, tool_calls);
}

std::unique_ptr<LLMClient> make_client(LLMProvider provider, std::string api_key) {
  switch (provider) {
    case LLMProvider::Gemini: return std::make_unique<GeminiProvider>(std::move(api_key));
    case LLMProvider::OpenAI: return std::make_unique<OpenAIProvider>(std::move(api_key));
    // Leaves the switch so that the final return also serves values outside the enumerators.
    case LLMProvider::Anthropic: break;
  }
  return std::make_unique<ClaudeProvider>(std::move(api_key));
}

}  // namespace quillora::llm
