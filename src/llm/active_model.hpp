#pragma once
// The active model: the "active_model" setting, repaired on read to a provider that has a key.
#include "context/app_context.hpp"
#include "llm/provider.hpp"
#include "runtime/result.hpp"

namespace quillora::account {
struct AuthState;
}

namespace quillora::llm {

// The first provider with a key, in the order Anthropic, Gemini, OpenAI, with its default model;
// Claude Sonnet 4.5 when none has a key.
LLMModel choose_default_model(const AppHandle& app);

// The stored model while its provider has a key; otherwise the default, stored and answered.
Result<LLMModel> get_active_model(const AppHandle& app);

// Stores the model as it is (a model without a key is replaced by the next read).
Status set_active_model(account::AuthState& auth, LLMModel model);

}  // namespace quillora::llm
