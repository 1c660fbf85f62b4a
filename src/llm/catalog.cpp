/*
 * Answers questions about a model from one fixed table. Both the full info record and the bare
 * display name find their row through the same lookup, so they agree, and the JSON form is written
 * from the record.
 */
#include "llm/catalog.hpp"

namespace quillora::llm {

namespace {

// The table fills these fields by position. The two token counts share a type, so swapping them
// here would still compile and exchange their values.
struct Entry {
  std::string_view display_name;
  uint64_t context_window;
  uint64_t max_output_tokens;
  ModelTier tier;
};

// By provider index, then model index; the model ids come from provider_model_ids.
constexpr std::array<std::array<Entry, 3>, 3> kCatalogue{{
    {{{"Claude Sonnet 4.5", 200000, 64000, ModelTier::Premium},
      {"Claude Opus 4.1", 200000, 32000, ModelTier::Premium},
      {"Claude Sonnet 4", 200000, 64000, ModelTier::Balanced}}},
    {{{"Gemini 2.5 Pro", 2097152, 65536, ModelTier::Premium},
      {"Gemini 2.5 Flash", 1048576, 65536, ModelTier::Balanced},
      {"Gemini 2.5 Flash Lite", 1048576, 65536, ModelTier::Fast}}},
    {{{"GPT-4.1", 1000000, 32000, ModelTier::Balanced},
      {"GPT-4.1 Mini", 1000000, 32000, ModelTier::Fast},
      {"O3", 200000, 100000, ModelTier::Premium}}},
}};

// Rows must follow the numeric order of LLMProvider. The remainder keeps each index inside the
// table: index 4 reads row 1.
const Entry& entry(LLMModel m) { return kCatalogue[static_cast<size_t>(m.provider) % 3][m.index % 3]; }

}  // namespace

std::string_view tier_text(ModelTier tier) {
  switch (tier) {
    case ModelTier::Fast: return "fast";
    case ModelTier::Balanced: return "balanced";
    case ModelTier::Premium: return "premium";
  }
  // Reached for a value outside the three enumerators, such as a cast integer.
  return "balanced";
}

Json ModelInfo::to_json() const {
  Json j = Json::object();
  j["provider"] = provider_text(provider);
  j["modelId"] = model_id;
  j["displayName"] = display_name;
  j["contextWindow"] = context_window;
  j["maxOutputTokens"] = max_output_tokens;
  j["supportsTools"] = supports_tools;
  j["supportsVision"] = supports_vision;
  j["tier"] = tier_text(tier);
  return j;
}

// The strings are owned copies. Tool and vision support are set to true here for each model, not
// read from the table.
ModelInfo get_model_info(LLMModel model) {
  const Entry& e = entry(model);
  return ModelInfo{model.provider,      std::string(model.model_id()), std::string(e.display_name), e.context_window,
                   e.max_output_tokens, true,                          true,                         e.tier};
}

std::string_view model_display_name(LLMModel model) { return entry(model).display_name; }

std::array<LLMModel, 3> provider_models(LLMProvider provider) {
  return {LLMModel{provider, 0}, LLMModel{provider, 1}, LLMModel{provider, 2}};
}

}  // namespace quillora::llm
