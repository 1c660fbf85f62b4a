/*
 * Takes one user message from request to reply. Attachments, active model and API key are resolved
 * first, then the message is stored, and then the conversation is registered as running and the
 * round loop starts. The running interactions live in a shared map of cancellation tokens guarded
 * by one mutex, which the run, the cancel command and the shutdown functions all use. Cancelling
 * signals a token without removing its entry; the entry goes when the run unregisters, and that
 * wakes the shutdown wait.
 */
#include "interaction/interaction.hpp"

#include <fmt/format.h>

#include "interaction/attachments.hpp"
#include "llm/active_model.hpp"
#include "llm/api_keys.hpp"
#include "logging/log.hpp"
#include "runtime/time_text.hpp"

namespace quillora::interaction {

namespace {
// Registers the conversation's interaction; false when one is running already. Once the program
// closes, the token comes cancelled: the interaction stops at its first wait, as at the user's stop.
std::optional<CancellationToken> register_interaction(InteractionState& state, int64_t conversation_id) {
  auto& map = *state.active_interactions;
  std::lock_guard l(map.mutex);
  // The check and the insertion happen under one lock, so two messages for the same conversation
  // cannot both register.
  if (map.tokens.contains(conversation_id)) return std::nullopt;
  CancellationToken token;
  // The flag is read under the same mutex that stop_all_interactions holds while setting it. An
  // interaction is therefore either in the map when the stop goes through it, or sees the flag
  // here; none slips between.
  if (map.closing) token.cancel();
  map.tokens.emplace(conversation_id, token);
  return token;
}

// The erase must happen under the lock, as the shutdown wait reads the map under it. The inner
// block releases the mutex before the notification, so a woken waiter can take it at once.
void unregister_interaction(InteractionState& state, int64_t conversation_id) {
  auto& map = *state.active_interactions;
  {
    std::lock_guard l(map.mutex);
    map.tokens.erase(conversation_id);
  }
  map.ended.notify_all();
}
}  // namespace

// With local time "09:30", content "Hi" and one part "A" the result is "[09:30] - Hi\n\nA\n\n";
// without parts it ends after "Hi".
std::string compose_user_text(std::string_view local_time, std::string_view content,
                              const std::vector<std::string>& text_parts) {
  std::string text = fmt::format("[{}] - {}", local_time, content);
  if (!text_parts.empty()) {
    text += "\n\n";
    for (const auto& part : text_parts) {
      text += part;
      text += "\n\n";
    }
  }
  return text;
}

Task<Result<models::InteractionSummary>> execute_llm_interaction(AppHandle app, InteractionRequest req,
                                                                std::shared_ptr<mcp::MCPRegistry> registry,
                                                                std::shared_ptr<InteractionState> state,
                                                                ClientFactory make_client) {
  LOG_INFO(kInteractionTarget, "🚀 Executing LLM interaction for desk: {} conversation: {} with {} files", req.desk_id,
           req.conversation_id, req.file_resource_ids.size());
  // Loaded ahead of the model and key lookups; a failure in any of the three returns before the
  // user's message is stored.
  auto attachments = load_attachments(*app, req.file_resource_ids);
  if (!attachments) co_return fail(std::move(attachments.error()));

  auto model = llm::get_active_model(app);
  if (!model) {
    LOG_ERROR(kInteractionTarget, "❌ Failed to get active model: {}", model.error());
    co_return fail("Failed to get active model: " + model.error());
  }
  const llm::LLMProvider provider = model->provider;
  auto key = llm::get_llm_api_key(app, provider);
  if (!key) {
    auto name = llm::provider_display_name(provider);
    LOG_ERROR(kInteractionTarget, "❌ Failed to get {} API key: {}", name, key.error());
    co_return fail(fmt::format("Failed to get {} API key: {}", name, key.error()));
  }

  // The time prefix and the file texts are for the model alone: the stored message below takes the
  // content as typed and the file IDs.
  std::string user_text =
      compose_user_text(timetext::local_strftime("%Y-%m-%d %H:%M:%S"), req.content, attachments->text_parts);
  LOG_DEBUG(kInteractionTarget, "Added timestamp prefix to user message");

  if (auto stored = TurnRecord(app, req.conversation_id).user_message(req.content, req.file_resource_ids); !stored)
    co_return fail(std::move(stored.error()));

  auto token = register_interaction(*state, req.conversation_id);
  if (!token) {
    LOG_WARN(kInteractionTarget, "⚠️ Interaction already in progress for conversation: {}", req.conversation_id);
    co_return fail(kAlreadyRunning);
  }

  // Only one branch is evaluated, so the key is moved once. An empty factory selects the default
  // client.
  auto client = make_client ? make_client(provider, std::move(*key)) : llm::make_client(provider, std::move(*key));
  auto chain = InteractionChain::with_client(app, std::move(client), req.desk_id, req.conversation_id, *token);
  std::vector<Json> blocks;
  blocks.reserve(attachments->content_blocks.size());
  for (const auto& b : attachments->content_blocks) blocks.emplace_back(b);

  TurnOutcome outcome;
  // A standard exception is turned into a failed outcome so that control still reaches the
  // unregistering below. Otherwise the entry would stay in the map and later messages for this
  // conversation would be refused as already running.
  try {
    outcome = co_await run_interaction_chain(chain, std::move(user_text), std::move(req.conversation_history),
                                             std::move(blocks), std::move(registry));
  } catch (const std::exception& e) {
    // Text from outside the engine, typed by its wording like the model client's.
    outcome = std::unexpected(TurnFailure{Error{std::string("unexpected failure: ") + e.what()},
                                          classify_interaction_error(e.what())});
  }
  unregister_interaction(*state, req.conversation_id);

  if (outcome) {
    LOG_DEBUG(kInteractionTarget, "Interaction completed successfully for desk: {}", req.desk_id);
    co_return std::move(*outcome);
  }
  // Only the user's own stop is one; other errors that mention the word are failures.
  if (outcome.error().error.is(ErrorKind::cancelled)) {
    LOG_DEBUG(kInteractionTarget, "Interaction cancelled for desk: {}", req.desk_id);
    // The chain has already recorded the stop, so no failure is recorded here, and the caller gets
    // one fixed text whether the model or the tools were interrupted.
    co_return fail(kInteractionCancelled);
  }
  const std::string& e = outcome.error().error.text;
  std::string message = "Interaction failed: " + e;
  LOG_ERROR(kInteractionTarget, "❌ {}", message);
  // The record gets the bare error text, while the returned message carries the "Interaction
  // failed: " prefix. The round is 0 if the chain failed before its first model call.
  chain.record.failed(chain.current_round, e, outcome.error().type, "Desk: " + req.desk_id);
  co_return fail(std::move(message));
}

void stop_all_interactions(InteractionState& state) {
  auto& map = *state.active_interactions;
  std::lock_guard l(map.mutex);
  map.closing = true;
  if (!map.tokens.empty())
    LOG_INFO(kInteractionTarget, "🛑 Stopping {} running interactions: the program is closing", map.tokens.size());
  // The entries stay in the map; each leaves when its own run unregisters, which is what
  // wait_for_interactions waits for.
  for (auto& [id, token] : map.tokens) token.cancel();
}

bool wait_for_interactions(InteractionState& state, std::chrono::milliseconds bound) {
  auto& map = *state.active_interactions;
  std::unique_lock l(map.mutex);
  // The wait releases the mutex while it sleeps, so runs can remove their entries. The condition
  // is tested first, so an empty map returns true at once, and again at the time limit.
  return map.ended.wait_for(l, bound, [&map] { return map.tokens.empty(); });
}

Status cancel_llm_interaction(int64_t conversation_id, InteractionState& state) {
  LOG_DEBUG(kInteractionTarget, "Cancelling interaction for conversation: {}", conversation_id);
  auto& map = *state.active_interactions;
  std::lock_guard l(map.mutex);
  auto it = map.tokens.find(conversation_id);
  if (it == map.tokens.end()) return fail(kNoActiveInteraction);
  // Signalled while the lock is held, so the run cannot erase the entry between the lookup and
  // this call. Success means the stop was requested, not that the run has ended.
  it->second.cancel();
  return {};
}

}  // namespace quillora::interaction
