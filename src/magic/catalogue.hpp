#pragma once
// The static side of the magic operations: one record per operation kind, the tier of each kind,
// the forced tool of the structured kinds, and the model choice by provider and tier.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "runtime/json.hpp"

namespace quillora::magic {

inline constexpr const char* kTarget = "quillora_tallisen::magic";

struct MagicOperationConfig {
  std::optional<float> temperature;
  std::string_view system_prompt;
  uint32_t max_tokens = 0;
};

// The record of the kind; the ConversationTitle record for any text outside the catalogue.
MagicOperationConfig get_magic_operation_config(std::string_view operation_type);
// "premium", "balanced" or "fast" (every text outside the first four kinds).
std::string_view magic_operation_tier(std::string_view operation_type);
// "premium" and "balanced" select their column; every other text the fast one.
llm::LLMModel model_for_tier(llm::LLMProvider provider, std::string_view tier);
std::string_view magic_model_id(llm::LLMModel model);
uint32_t magic_output_token_cap(llm::LLMModel model);
// The smaller of the requested limit and the model's cap.
uint32_t capped_max_tokens(uint32_t requested, llm::LLMModel model);

// "Anthropic(ClaudeSonnet45)", "OpenAI(O3)", ...
std::string model_rendering(llm::LLMModel model);

// The forced tool of a structured kind: its definition {"description","input_schema","name"} and the
// choice {"name","type":"tool"} that forces it. Keys are written in ascending order.
struct ForcedTool {
  std::string name;
  nlohmann::json definition;
  nlohmann::json choice;
};
// The forced tool of one of the four structured kinds; nothing for the text kinds and unknown texts.
// `advanced` gives the shorter descriptions of the advanced runner for two of the tools.
std::optional<ForcedTool> magic_tool_definition(std::string_view operation_type, bool advanced = false);

// The advanced runner's short model ids ("claude-opus-4-1", "o3", ...); nothing for any other text.
std::optional<llm::LLMModel> model_from_short_id(std::string_view short_id);

}  // namespace quillora::magic
