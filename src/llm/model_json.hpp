#pragma once
// JSON forms of providers and models, with the typed decoders' error wording:
//   a provider is its text form ("anthropic");
//   a model is {"provider":"anthropic","model":"claude-sonnet-4-20250514"} (also read from the
//   two-element array [provider, model]); the model id is read with the provider named beside it.
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::llm {

// The type name in reader messages.
inline constexpr std::string_view kModelTypeName = "adjacently tagged enum LLMModel";

Result<LLMProvider> provider_from_json(const Json& value);
// A command argument.
Result<LLMModel> model_from_json(const Json& value);
// A stored setting: the same rules; duplicate members are refused and only white space may follow.
Result<LLMModel> model_from_json_text(std::string_view text);

Json to_json(LLMProvider provider);
Json to_json(LLMModel model);
// Compact text, "provider" then "model": what the settings store.
std::string to_json_text(LLMModel model);

}  // namespace quillora::llm
