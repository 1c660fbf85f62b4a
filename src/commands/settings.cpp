// The model settings commands: the model catalogue, API keys, the active model, key validation,
// the web application's address, and the reset of MCP OAuth tokens.
#include "account/auth_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "config/app_config.hpp"
#include "llm/active_model.hpp"
#include "llm/api_keys.hpp"
#include "llm/catalog.hpp"
#include "llm/key_validation.hpp"
#include "llm/mcp_token_reset.hpp"
#include "llm/model_json.hpp"
#include "mcp/registry.hpp"

namespace quillora::commands {

namespace {
// Ties the argument name "provider" to its JSON parser, so the commands that take a provider read
// it alike and get either a typed value or an error to pass on.
Result<llm::LLMProvider> provider_arg(const Invocation& inv) { return inv.required("provider", llm::provider_from_json); }
Result<llm::LLMModel> model_arg(const Invocation& inv) { return inv.required("model", llm::model_from_json); }
}  // namespace

// Each handler reads its arguments and states first and acts last, so a missing or malformed
// argument ends the command before anything is changed. Handlers that await are added as
// coroutines, the others as sync commands.
void register_settings_commands(CommandTable& t) {
  using account::AuthState;

  t.add_sync("get_model_info", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto model, model_arg(inv));
    return llm::get_model_info(model).to_json();
  });
  t.add_sync("get_available_providers", [](const Invocation&) -> Result<Json> {
    // Starts as an array, so that the answer is a list even if the loop adds nothing.
    Json list = Json::array();
    for (auto p : llm::kAllProviders) list.push_back(llm::to_json(p));
    return list;
  });
  t.add_sync("get_provider_models", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto provider, provider_arg(inv));
    Json list = Json::array();
    for (auto m : llm::provider_models(provider)) list.push_back(llm::to_json(m));
    return list;
  });

  t.add_sync("set_llm_api_key", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto provider, provider_arg(inv));
    QT_TRY(auto key, inv.text("apiKey"));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    // Reached only once provider, key and state have all been read; a failed store is answered as
    // an error, not as null.
    QT_TRY_VOID(llm::set_llm_api_key(*state, provider, key));
    return null_answer();
  });
  t.add_sync("get_llm_api_key_status", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto provider, provider_arg(inv));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY(auto status, llm::get_llm_api_key_status(*state, provider));
    return status.to_json();
  });
  t.add_sync("clear_llm_api_key", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto provider, provider_arg(inv));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY_VOID(llm::clear_llm_api_key(*state, provider));
    return null_answer();
  });

  t.add_sync("get_active_model", [](const Invocation& inv) -> Result<Json> {
    // Reading takes the application handle, while set_active_model below passes AuthState.
    QT_TRY(auto model, llm::get_active_model(inv.app()));
    return llm::to_json(model);
  });
  t.add_sync("set_active_model", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto model, model_arg(inv));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY_VOID(llm::set_active_model(*state, model));
    return null_answer();
  });
  t.add_sync("get_web_app_url", [](const Invocation& inv) -> Result<Json> {
    // Uses the AppConfig already held as state; calling AppConfig::load() here would build another
    // copy and log it again.
    QT_TRY(auto config, inv.state<config::AppConfig>("config"));
    return Json(config->web_app_url);
  });

  // A coroutine must end with co_return, so failures are passed on by hand here instead of with
  // QT_TRY. Everything needed from inv is read before the co_await, because the coroutine holds
  // only a reference to it.
  t.add_async_coroutine("validate_llm_api_key", [](const Invocation& inv) -> Task<Result<Json>> {
    auto provider = provider_arg(inv);
    if (!provider) co_return fail(provider.error());
    auto key = inv.text("apiKey");
    if (!key) co_return fail(key.error());
    // The key is moved into the call and must not be read after this line.
    auto valid = co_await llm::validate_llm_api_key(*provider, std::move(*key));
    if (!valid) co_return fail(valid.error());
    // Whatever verdict the check yields is a normal answer; only a check that could not be
    // completed is an error.
    co_return Json(*valid);
  });
  t.add_async_coroutine("clear_mcp_oauth_tokens", [](const Invocation& inv) -> Task<Result<Json>> {
    auto registry = inv.state<mcp::MCPRegistry>("mcpRegistry");
    if (!registry) co_return fail(registry.error());
    // The registry result is a local of the coroutine, so it stays alive until the awaited reset
    // has ended.
    auto summary = co_await llm::clear_mcp_oauth_tokens(inv.app(), *registry);
    if (!summary) co_return fail(summary.error());
    co_return Json(*summary);
  });
}

}  // namespace quillora::commands
