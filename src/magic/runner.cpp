/*
 * Turns an operation type and a JSON context into one provider request, and returns either the
 * answer's text or the input of a forced tool call as compact JSON. Both entry points first fill a
 * Plan in an offloaded job, because the log file, the key lookup and the prompt building may
 * block, then await a single send, then shape the answer. The Plan is what passes between these
 * steps, and it is read-only once prepared. Phases are written to the operation's log as each step
 * is reached, so the log of a failed run ends near the step that failed. Usage tracking runs in a
 * separate job that cannot delay or fail the result.
 */
#include "magic/runner.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "db/database.hpp"
#include "logging/log.hpp"
#include "magic/catalogue.hpp"
#include "magic/json_text.hpp"
#include "magic/operation_log.hpp"
#include "magic/prompt_builder.hpp"
#include "magic/stored_text.hpp"

namespace quillora::magic {

using llm::LLMModel;
using llm::LLMProvider;

MagicServices services_for(const AppHandle& app) {
  // A null handle is accepted here: the lookup is skipped and the defaults are used. The entry
  // points below have no such fallback, since they dereference the handle to reach the runtime.
  if (app)
    if (auto registered = app->states().get<MagicServices>()) return *registered;
  return default_services();
}

namespace {

// Everything a run has worked out before its one provider request.
struct Plan {
  // Empty until the log is created as the first fallible step; phase() skips its write while it is
  // empty.
  std::optional<MagicOperationLog> log;
  std::string operation_type;
  MagicOperationConfig config;
  // Only a starting value: detection or a model override replaces it before it is read.
  LLMProvider provider = LLMProvider::Anthropic;
  LLMModel model;
  // Handed to make_client and to nothing else; no phase or log line here prints it.
  std::string api_key;
  std::string prompt;
  // Carries the model id, the temperature and the capped token limit.
  llm::RequestOverrides request;
  // Decides both ends of a run: when set, the request offers and forces this tool and the answer
  // is read from its call; when empty, the answer is the plain text.
  std::optional<ForcedTool> tool;
};

// A phase whose write fails changes nothing of the run.
void phase(const Plan& plan, std::string_view name, std::string_view content) {
  if (plan.log) (void)plan.log->phase(name, content);
}

std::string_view provider_name(LLMProvider p) { return llm::provider_display_name(p); }

// This text is only for the log, so a context that cannot be serialized is replaced by a fixed
// sentence instead of ending the run.
std::string initial_context_text(const Json& context) {
  return pretty_json_or(sorted(context), "Failed to serialize context");
}

// The blocking part of a run: the database, the vault and the log file.
template <typename F>
Task<Result<Plan>> prepare_off_the_workers(const AppHandle& app, F prepare) {
  // The callers' lambdas capture their parameters by reference. That holds because the calling
  // coroutine stays suspended on this await, with its frame alive, until the job has finished;
  // starting the job without awaiting it would leave those references dangling.
  co_return co_await app->runtime().offload(std::move(prepare));
}

// The provider request; its outcome goes into API_ERROR or API_RESPONSE.
// "5 minutes", "1 minute", "0.5 seconds".
std::string duration_text(std::chrono::milliseconds d) {
  // Minutes are used only for whole multiples: 60,000 ms gives "1 minute" and 300,000 ms "5
  // minutes", but 90,000 ms leaves a remainder and gives "90 seconds". Zero would also pass the
  // remainder test, so it is excluded first and gives "0 seconds".
  if (d.count() > 0 && d % std::chrono::minutes(1) == std::chrono::milliseconds(0)) {
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  return fmt::format("{:g} seconds", std::chrono::duration<double>(d).count());
}

// The forced tool as the request offers it.
llm::ToolSpec tool_spec(const ForcedTool& tool) {
  const auto& d = tool.definition;
  // Both entries are read with at(), so a tool definition must carry a textual description and an
  // input schema.
  return {tool.name, d.at("description").get<std::string>(), Json(d.at("input_schema"))};
}

// Plan and services are taken by reference and used after the await, so both must outlive it; the
// callers keep them in their own coroutine frames. The tag only tells the two entry points apart
// in the log lines.
Task<Result<llm::LLMResponse>> send_planned(const Plan& plan, const MagicServices& services, std::string_view tag) {
  llm::LLMRequest request{.messages = {Json{{"content", plan.prompt}, {"role", "user"}}},
                          .system_prompt = std::string(plan.config.system_prompt),
                          .overrides = plan.request,
                          .time_limit = services.request_time_limit};
  // The single tool is both offered and forced by name. forced_tool_output later searches the
  // answer for this same name, so the two must come from the same plan.
  if (plan.tool) {
    request.tools = {tool_spec(*plan.tool)};
    request.forced_tool = plan.tool->name;
  }
  auto client = services.make_client(plan.provider, plan.api_key);
  // Nobody cancels the request: a magic operation ends with its answer or its time limit.
  LOG_INFO(kTarget, "🚀 [{}] Calling {} API for {} operation", tag, provider_name(plan.provider), plan.operation_type);
  auto answer = co_await client->send_message(std::move(request));
  if (!answer) {
    // A timeout is reworded with the provider's name and the limit, for example "did not answer
    // within 5 minutes" for 300,000 ms. Other errors keep their own text, and both get the same
    // prefix in the log and in the returned error.
    std::string cause = answer.error().is(ErrorKind::timed_out)
                            ? fmt::format("{} did not answer within {}", provider_name(plan.provider),
                                          duration_text(services.request_time_limit))
                            : answer.error().text;
    std::string text = "Magic operation request failed: " + cause;
    phase(plan, "API_ERROR", text);
    co_return fail(text);
  }
  LOG_INFO(kTarget, "✅ [{}] Received response from {}", tag, provider_name(plan.provider));
  // Records sizes and counts only; the content itself is written by the caller as FINAL_OUTPUT.
  phase(plan, "API_RESPONSE",
        fmt::format("Content Length: {} characters\nTool Calls: {}\nHas Thoughts: {}\n", answer->content.size(),
                    answer->tool_calls.size(), answer->thoughts.has_value()));
  co_return std::move(*answer);
}

// The compact form is what the caller of the operation receives; the indented form is only for the
// log.
struct ToolOutput {
  std::string compact;
  std::string pretty;
};

// The input of the first call of the forced tool, compact and indented.
Result<ToolOutput> forced_tool_output(const Plan& plan, const llm::LLMResponse& answer, std::string_view serialize_error) {
  // The first call with the expected name settles the result, even when serializing it fails;
  // later calls are not tried. An answer with no calls, or only calls of other tools, falls
  // through to the error below the loop.
  for (const auto& call : answer.tool_calls) {
    // plan.tool is dereferenced without a test, so this may only be called for a plan that has a
    // tool; both callers check that first.
    if (call.name != plan.tool->name) continue;
    SortedJson input = sorted(call.input);
    auto compact = compact_json(input);
    if (!compact) return fail(std::string(serialize_error) + compact.error());
    // If indenting fails, the compact text stands in for it, so the log's layout cannot cost the
    // caller a valid answer.
    return ToolOutput{*compact, pretty_json_or(input, *compact)};
  }
  return fail(fmt::format("{} did not return expected tool response (tool: {})", plan.operation_type, plan.tool->name));
}

}  // namespace

// The parameters are taken by value because a coroutine outlives the expression that starts it:
// the preparing job and the later phases refer to the copies in this frame.
Task<Result<std::string>> execute_magic_operation(AppHandle app, std::string type, Json context, std::string desk_id,
                                                  MagicServices services) {
  LOG_INFO(kTarget, "✨ [Magic] execute_magic_operation called with operation_type: {}", type);
  LOG_INFO(kTarget, "✨ [Magic] Context: {}", debug_rendering(context));
  LOG_INFO(kTarget, "✨ [Magic] Desk ID: {}", desk_id);

  auto planned = co_await prepare_off_the_workers(app, [&]() -> Result<Plan> {
    Plan plan;
    plan.operation_type = type;
    // Failing to create the log ends the run, unlike a later phase write that fails. This is why
    // the code after preparation can rely on the log being set.
    QT_TRY(plan.log, MagicOperationLog::create(type, desk_id));
    phase(plan, "INITIAL_CONTEXT",
          fmt::format("Operation Type: {}\nDesk ID: {}\nContext:\n{}\n", type, desk_id, initial_context_text(context)));
    plan.config = get_magic_operation_config(type);
    // The order matters from here: the provider is detected through the key lookup, the tier then
    // picks a model of that provider, and the key is fetched for the same provider.
    QT_TRY(plan.provider, detect_magic_provider(services.api_key));
    std::string_view tier = magic_operation_tier(type);
    plan.model = model_for_tier(plan.provider, tier);
    // Written before the key is fetched, so a run that fails for want of a key still leaves its
    // chosen provider and model in the log.
    phase(plan, "SYSTEM_INSTRUCTION",
          fmt::format("Detected Provider: {}\nOperation Tier: {}\nSelected Model: {}\nMax Tokens: {}\nTemperature: "
                      "{}\nSystem Prompt:\n{}\n",
                      provider_name(plan.provider), tier, model_rendering(plan.model), plan.config.max_tokens,
                      optional_float_form(plan.config.temperature), plan.config.system_prompt));
    QT_TRY(plan.api_key, services.api_key(plan.provider));
    std::string_view model_id = magic_model_id(plan.model);
    LOG_INFO(kTarget, "✨ [Magic] Executing {} for desk: {} with model: {}", type, desk_id, model_id);
    QT_TRY(plan.prompt, build_magic_prompt(type, context));
    phase(plan, "USER_PROMPT", fmt::format("Length: {} characters\nContent:\n{}\n", plan.prompt.size(), plan.prompt));
    // The configured token limit is passed through the cap for the chosen model, so the limit sent
    // can differ from the one logged under SYSTEM_INSTRUCTION.
    plan.request = request_overrides(std::string(model_id), plan.config.temperature,
                                     capped_max_tokens(plan.config.max_tokens, plan.model));
    plan.tool = magic_tool_definition(type);
    LOG_DEBUG(kTarget, "📤 [Magic] {} request prepared", type);
    phase(plan, "API_REQUEST",
          fmt::format("Provider: {}\nModel: {}\nSystem Prompt Length: {} chars\nHas Tools: {}\nHas Tool Choice: {}\n",
                      provider_name(plan.provider), model_id, plan.config.system_prompt.size(), plan.tool.has_value(),
                      plan.tool.has_value()));
    return plan;
  });
  if (!planned) co_return fail(planned.error());
  // Refers into planned, which stays in this frame until the coroutine returns.
  const Plan& plan = *planned;

  auto answer = co_await send_planned(plan, services, "Magic");
  if (!answer) co_return fail(answer.error());

  if (plan.tool) {
    auto output = forced_tool_output(plan, *answer, "Failed to serialize tool response: ");
    if (!output) co_return fail(output.error());
    LOG_INFO(kTarget, "✅ [Magic] {} completed successfully", type);
    phase(plan, "FINAL_OUTPUT",
          fmt::format("Operation: {}\nOutput Type: Tool Response (JSON)\nTool Name: {}\nContent:\n{}\n", type,
                      plan.tool->name, output->pretty));
    phase(plan, "OPERATION_COMPLETE",
          fmt::format("Operation {} completed successfully\nOutput Format: Structured JSON via tool", type));
    co_return output->compact;
  }

  // The text is the answer: it is moved, never copied, and the provider's parsed answer beside it
  // goes as soon as it is not needed, so that a long answer is held once.
  std::string text = std::move(answer->content);
  answer->raw_response = nullptr;
  LOG_INFO(kTarget, "✅ [Magic] {} completed successfully", type);
  LOG_INFO(kTarget, "✅ [Magic] Response content length: {} chars", text.size());
  // The text is passed as one of several pieces instead of being formatted into a larger string,
  // which would build a second full copy of a long answer here.
  if (plan.log)
    (void)plan.log->phase(
        "FINAL_OUTPUT",
        {fmt::format("Operation: {}\nOutput Length: {} characters\nOutput Type: Text\nContent:\n", type, text.size()),
         text, "\n"});
  // The log can be dereferenced without a test, because a failed creation has already ended the
  // run during preparation.
  phase(plan, "OPERATION_COMPLETE",
        fmt::format("Operation {} completed successfully\nLog file: {}", type, plan.log->path_text()));
  track_magic_operation(app, desk_id, type);
  co_return std::move(text);
}

// Follows the same path as the plain run, but settles model, temperature and token limit from the
// overrides before falling back to the operation's configuration.
Task<Result<std::string>> execute_magic_operation_advanced(AppHandle app, std::string type, Json context,
                                                           std::string desk_id, MagicOverrides overrides,
                                                           MagicServices services) {
  LOG_INFO(kTarget, "✨ [Magic Advanced] execute_magic_operation_advanced called");
  LOG_INFO(kTarget, "✨ [Magic Advanced] Operation: {}, Model: {}, Temp: {}, Tokens: {}", type,
           optional_text_form(overrides.model), optional_float_form(overrides.temperature),
           optional_u32_form(overrides.max_tokens));

  auto planned = co_await prepare_off_the_workers(app, [&]() -> Result<Plan> {
    Plan plan;
    plan.operation_type = type;
    QT_TRY(plan.log, MagicOperationLog::create(type, desk_id));
    phase(plan, "INITIAL_CONTEXT",
          fmt::format("Operation Type: {}\nDesk ID: {}\nModel Override: {}\nTemperature Override: {}\nMax Tokens "
                      "Override: {}\nContext:\n{}\n",
                      type, desk_id, optional_text_form(overrides.model), optional_float_form(overrides.temperature),
                      optional_u32_form(overrides.max_tokens), initial_context_text(context)));
    plan.config = get_magic_operation_config(type);
    // A recognized id fixes the provider along with the model, so detection and tier are skipped.
    // The key is then fetched for that provider, even where detection would have picked another.
    if (auto chosen = overrides.model ? model_from_short_id(*overrides.model) : std::nullopt) {
      plan.model = *chosen;
      plan.provider = chosen->provider;
    } else {
      QT_TRY(plan.provider, detect_magic_provider(services.api_key));
      plan.model = model_for_tier(plan.provider, magic_operation_tier(type));
    }
    // Falls back from the override to the configuration and then to 0.5. The test is for presence,
    // not value, so an override of 0 is kept. The plain run passes an absent configured
    // temperature on as absent, so only this one fills in 0.5.
    float temperature = overrides.temperature.value_or(plan.config.temperature.value_or(0.5f));
    uint32_t max_tokens = overrides.max_tokens.value_or(plan.config.max_tokens);
    phase(plan, "RESOLVED_PARAMETERS",
          fmt::format("Model: {}\nTemperature: {}\nMax Tokens: {}\nSystem Prompt Length: {} chars\n",
                      model_rendering(plan.model), float_text(temperature), max_tokens,
                      plan.config.system_prompt.size()));
    // Fetched once the provider is final; a missing key ends the run here, before the prompt is
    // built or anything is sent.
    QT_TRY(plan.api_key, services.api_key(plan.provider));
    std::string_view model_id = magic_model_id(plan.model);
    LOG_INFO(kTarget, "✨ [Magic Advanced] Using model: {} with temp: {}, max_tokens: {}", model_id,
             float_text(temperature), max_tokens);
    QT_TRY(plan.prompt, build_magic_prompt(type, context));
    phase(plan, "USER_PROMPT", fmt::format("Length: {} characters\nContent:\n{}\n", plan.prompt.size(), plan.prompt));
    plan.request = request_overrides(std::string(model_id), temperature, capped_max_tokens(max_tokens, plan.model));
    plan.tool = magic_tool_definition(type, /*advanced=*/true);
    phase(plan, "API_REQUEST",
          fmt::format("Provider: {}\nModel: {}\nTemperature: {}\nMax Tokens: {}\nHas Tools: {}\nHas Tool Choice: {}\n",
                      provider_name(plan.provider), model_id, float_text(temperature), max_tokens,
                      plan.tool.has_value(), plan.tool.has_value()));
    return plan;
  });
  if (!planned) co_return fail(planned.error());
  const Plan& plan = *planned;

  auto answer = co_await send_planned(plan, services, "Magic Advanced");
  if (!answer) co_return fail(answer.error());

  if (plan.tool) {
    auto output = forced_tool_output(plan, *answer, "Failed to serialize: ");
    if (!output) co_return fail(output.error());
    phase(plan, "FINAL_OUTPUT", "Tool Response (JSON):\n" + output->pretty + "\n");
    co_return output->compact;
  }
  // As in the plain run, the text is moved out and the parsed answer released before the log
  // write, so the two are not held together during it.
  std::string text = std::move(answer->content);
  answer->raw_response = nullptr;
  if (plan.log) (void)plan.log->phase("FINAL_OUTPUT", {"Text Response:\n", text, "\n"});
  co_return std::move(text);
}

// Opens a connection of its own and turns each failure into the fallback, so reading the category
// cannot stop the event from being sent.
std::string workspace_type_of(std::string_view desk_id) {
  auto conn = db::open_app_database();
  if (!conn) return "Personal";
  auto st = conn->prepare("SELECT category FROM desks WHERE id = ?1");
  if (!st) return "Personal";
  st->bind(1, desk_id);
  auto row = st->step();
  // The first test catches a failed step, the second a query that ran but found no desk with this
  // id.
  if (!row || !*row) return "Personal";
  // A category that is not valid UTF-8 fails in this call and becomes the fallback, so the event's
  // JSON receives valid text.
  auto category = stored_text(*st, 0, "category");
  return category ? *category : "Personal";
}

// The strings are moved into the job because it may still be running after the calling coroutine
// has ended. It is a blocking job because workspace_type_of reads the database.
void track_magic_operation(const AppHandle& app, std::string desk_id, std::string operation_type) {
  app->runtime().run_blocking([desk_id = std::move(desk_id), operation_type = std::move(operation_type)] {
    // Success is a constant, because the call comes after an answer has been received in full.
    Json props = {{"operation_type", operation_type}, {"success", true}, {"workspace_type", workspace_type_of(desk_id)}};
    analytics::send_analytics_event("magic_operation_used", std::move(props));
  });
}

}  // namespace quillora::magic
