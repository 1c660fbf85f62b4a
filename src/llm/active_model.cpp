/*
 * Reads, repairs and stores the setting that names the model in use. A read takes the stored text,
 * parses it and checks that the model's provider has a key; with no stored text or no key it picks
 * a default and writes that back before answering. The API key settings decide the outcome, so a
 * key added or cleared elsewhere can change what the next read returns.
 */
#include "llm/active_model.hpp"

#include "account/auth_state.hpp"
#include "db/app_settings.hpp"
#include "db/database.hpp"
#include "llm/api_keys.hpp"
#include "llm/catalog.hpp"
#include "llm/model_json.hpp"
#include "logging/log.hpp"

namespace quillora::llm {

namespace {

constexpr const char* kActiveModelTarget = "quillora_tallisen::commands::settings";

// Each provider's default model, in the order the default is chosen.
constexpr std::array<LLMModel, 3> kDefaults{LLMModel{LLMProvider::Anthropic, 0}, LLMModel{LLMProvider::Gemini, 1},
                                            LLMModel{LLMProvider::OpenAI, 1}};

Status store(db::Connection& conn, LLMModel model) {
  auto r = db::write_setting(conn, "active_model", to_json_text(model));
  if (!r) return fail("Failed to save active model: " + r.error());
  return {};
}

// The stored text; nothing for no row, NULL or a failing statement.
std::optional<std::string> stored_text(db::Connection& conn) {
  auto text = db::read_setting(conn, "active_model");
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Walks the defaults in order and stops at the first provider with a key: with keys for Gemini and
// OpenAI only, Gemini's model is returned. With no key at all it still returns the first entry, so
// callers must not take the result as proof of a key.
LLMModel choose_default_model(const AppHandle& app) {
  for (LLMModel model : kDefaults) {
    if (!has_api_key(app, model.provider)) continue;
    LOG_INFO(kActiveModelTarget, "✨ [Settings] Selecting default for {}: {}", provider_display_name(model.provider),
             model_display_name(model));
    return model;
  }
  LOG_WARN(kActiveModelTarget, "⚠️ [Settings] No API keys configured - using hardcoded default");
  return kDefaults[0];
}

Result<LLMModel> get_active_model(const AppHandle& app) {
  QT_TRY(auto conn, db::open_app_database());
  auto text = stored_text(conn);
  if (!text) {
    LLMModel model = choose_default_model(app);
    QT_TRY_VOID(store(conn, model));
    return model;
  }
  auto stored = model_from_json_text(*text);
  // Text that does not parse is an error and stays stored; only a missing value or a missing key
  // leads to a new default.
  if (!stored) return fail("Failed to parse active model: " + stored.error());
  if (has_api_key(app, stored->provider)) return *stored;
  LOG_WARN(kActiveModelTarget, "⚠️ [Settings] Stored model {} has no API key - reselecting valid default",
           model_display_name(*stored));
  // While no provider has a key, this branch runs on each read, since the fallback stored here
  // fails the key check again next time.
  LLMModel model = choose_default_model(app);
  QT_TRY_VOID(store(conn, model));
  LOG_INFO(kActiveModelTarget, "✅ [Settings] Updated active model to {}", model_display_name(model));
  return model;
}

Status set_active_model(account::AuthState& auth, LLMModel model) {
  QT_TRY_VOID(require_signed_in(auth));
  QT_TRY(auto conn, db::open_app_database());
  return store(conn, model);
}

}  // namespace quillora::llm
