#pragma once
// The built-in catalogue of the nine supported models: context windows, output limits and tiers.
// Constant data; nothing changes it at run time.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "runtime/json.hpp"

namespace quillora::llm {

enum class ModelTier : uint8_t { Fast = 0, Balanced = 1, Premium = 2 };

// "fast", "balanced", "premium".
std::string_view tier_text(ModelTier tier);

// One catalogue entry.
struct ModelInfo {
  LLMProvider provider = LLMProvider::Anthropic;
  std::string model_id;
  std::string display_name;
  uint64_t context_window = 0;
  uint64_t max_output_tokens = 0;
  bool supports_tools = true;
  bool supports_vision = true;
  ModelTier tier = ModelTier::Balanced;

  // {"provider","modelId","displayName","contextWindow","maxOutputTokens","supportsTools","supportsVision","tier"}
  Json to_json() const;
};

// A fresh copy of the model's entry.
ModelInfo get_model_info(LLMModel model);

// "Claude Sonnet 4.5", "Gemini 2.5 Flash", ...: the catalogue's display name.
std::string_view model_display_name(LLMModel model);

// The provider's three models in index order.
std::array<LLMModel, 3> provider_models(LLMProvider provider);

}  // namespace quillora::llm
