#pragma once
// The three model providers and their models: one vocabulary for settings, clients, the
// interaction engine and the magic operations.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillora::llm {

enum class LLMProvider : uint8_t { Anthropic = 0, Gemini = 1, OpenAI = 2 };

inline constexpr std::array<LLMProvider, 3> kAllProviders{LLMProvider::Anthropic, LLMProvider::Gemini,
                                                          LLMProvider::OpenAI};

// "anthropic", "gemini", "openai": the JSON form and the prefix of the provider's settings keys.
constexpr std::string_view provider_text(LLMProvider p) {
  switch (p) {
    case LLMProvider::Anthropic: return "anthropic";
    case LLMProvider::Gemini: return "gemini";
    case LLMProvider::OpenAI: return "openai";
  }
  return "anthropic";
}

// "Anthropic", "Google Gemini", "OpenAI": used in messages and log lines.
constexpr std::string_view provider_display_name(LLMProvider p) {
  switch (p) {
    case LLMProvider::Anthropic: return "Anthropic";
    case LLMProvider::Gemini: return "Google Gemini";
    case LLMProvider::OpenAI: return "OpenAI";
  }
  return "Anthropic";
}

// The exact text form, byte for byte; nothing for any other text.
constexpr std::optional<LLMProvider> provider_from_text(std::string_view text) {
  for (auto p : kAllProviders)
    if (provider_text(p) == text) return p;
  return std::nullopt;
}

// Each provider's three model ids, in index order.
constexpr std::array<std::string_view, 3> provider_model_ids(LLMProvider p) {
  switch (p) {
    case LLMProvider::Anthropic:
      return {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-sonnet-4-20250514"};
    case LLMProvider::Gemini: return {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"};
    case LLMProvider::OpenAI: return {"gpt-4.1", "gpt-4.1-mini", "o3"};
  }
  return {"", "", ""};
}

// A model of one provider: the provider and the model's index (0, 1, 2) within it, so a model can
// never be paired with another provider.
struct LLMModel {
  LLMProvider provider = LLMProvider::Anthropic;
  uint8_t index = 0;

  constexpr std::string_view model_id() const { return provider_model_ids(provider)[index % 3]; }
  friend constexpr bool operator==(const LLMModel&, const LLMModel&) = default;

  // The model with this exact id (whole text, case-sensitive) among the provider's three.
  static constexpr std::optional<LLMModel> from_id(LLMProvider p, std::string_view id) {
    auto ids = provider_model_ids(p);
    for (uint8_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id) return LLMModel{p, i};
    return std::nullopt;
  }
};

}  // namespace quillora::llm
