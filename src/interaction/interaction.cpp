#include "interaction/interaction.hpp"

#include <fmt/format.h>

#include <limits>

#include "chat/message_items.hpp"
#include "db/database.hpp"
#include "interaction/attachments.hpp"
#include "llm/active_model.hpp"
#include "llm/api_keys.hpp"
#include "logging/log.hpp"
#include "runtime/ids.hpp"
#include "runtime/time_text.hpp"

namespace quillora::interaction {

namespace {
constexpr const char* T = kInteractionTarget;

// The user's message as typed, stored before anything can refuse it.
Status store_user_item(AppContext& app, const InteractionRequest& req) {
  QT_TRY(auto conn, db::open_app_database());
  chat::ChatMessageItem item;
  item.item_id = fmt::format("user_{}_{}", timetext::unix_millis(),
                             ids::random_below(uint64_t{std::numeric_limits<uint32_t>::max()} + 1));
  item.conversation_id = req.conversation_id;
  item.item_type = "user";
  item.sequence = chat::get_next_sequence(conn, req.conversation_id);
  item.content = req.content;
  if (!req.file_resource_ids.empty()) {
    Json ids = Json::array();
    for (const auto& id : req.file_resource_ids) ids.push_back(id);
    item.file_resource_ids = dump_json(ids);
  }
  item.created_at = timetext::rfc3339_utc_fraction();
  if (auto saved = chat::save_chat_message_item(app, item); !saved) {
    LOG_ERROR(T, "❌ Failed to save user message: {}", saved.error());
    return fail("Failed to save user message: " + saved.error());
  }
  return {};
}

// Registers the conversation's interaction; false when one is running already.
std::optional<CancellationToken> register_interaction(InteractionState& state, int64_t conversation_id) {
  auto& map = *state.active_interactions;
  std::lock_guard l(map.mutex);
  if (map.tokens.contains(conversation_id)) return std::nullopt;
  CancellationToken token;
  map.tokens.emplace(conversation_id, token);
  return token;
}

void unregister_interaction(InteractionState& state, int64_t conversation_id) {
  auto& map = *state.active_interactions;
  std::lock_guard l(map.mutex);
  map.tokens.erase(conversation_id);
}
}  // namespace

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

models::InteractionErrorType classify_interaction_error(std::string_view error) {
  if (error.find("API") != std::string_view::npos) return models::InteractionErrorType::ApiError;
  if (error.find("tool") != std::string_view::npos) return models::InteractionErrorType::ToolError;
  return models::InteractionErrorType::Unknown;
}

void report_interaction_error(const InteractionChain& chain, const std::string& error, models::InteractionErrorType type,
                              std::string context) {
  if (auto conn = db::open_app_database()) {
    chat::ChatMessageItem item;
    item.item_id = fmt::format("system_{}", timetext::unique_millis());
    item.conversation_id = chain.conversation_id;
    item.item_type = "system";
    item.sequence = chat::get_next_sequence(*conn, chain.conversation_id);
    item.round_number = chain.current_round;
    item.content = error;
    item.level = "error";
    item.created_at = timetext::rfc3339_utc_fraction();
    (void)chat::save_chat_message_item(*chain.app, item);
  }
  try {
    models::InteractionEvent e{
        models::InteractionError{chain.conversation_id, error, type, chain.current_round, std::move(context)}};
    chain.app->emit(e.type(), e.to_json());
  } catch (const std::exception& e) {
    LOG_ERROR(T, "Failed to emit interaction error event: {}", e.what());
  }
}

Task<Result<models::InteractionSummary>> execute_llm_interaction(AppHandle app, InteractionRequest req,
                                                                std::shared_ptr<mcp::MCPRegistry> registry,
                                                                std::shared_ptr<InteractionState> state,
                                                                ClientFactory make_client) {
  LOG_INFO(T, "🚀 Executing LLM interaction for desk: {} conversation: {} with {} files", req.desk_id,
           req.conversation_id, req.file_resource_ids.size());
  auto attachments = load_attachments(*app, req.file_resource_ids);
  if (!attachments) co_return fail(std::move(attachments.error()));

  auto model = llm::get_active_model(app);
  if (!model) {
    LOG_ERROR(T, "❌ Failed to get active model: {}", model.error());
    co_return fail("Failed to get active model: " + model.error());
  }
  const llm::LLMProvider provider = model->provider;
  auto key = llm::get_llm_api_key(app, provider);
  if (!key) {
    auto name = llm::provider_display_name(provider);
    LOG_ERROR(T, "❌ Failed to get {} API key: {}", name, key.error());
    co_return fail(fmt::format("Failed to get {} API key: {}", name, key.error()));
  }

  std::string user_text =
      compose_user_text(timetext::local_strftime("%Y-%m-%d %H:%M:%S"), req.content, attachments->text_parts);
  LOG_DEBUG(T, "Added timestamp prefix to user message");

  if (auto stored = store_user_item(*app, req); !stored) co_return fail(std::move(stored.error()));

  auto token = register_interaction(*state, req.conversation_id);
  if (!token) {
    LOG_WARN(T, "⚠️ Interaction already in progress for conversation: {}", req.conversation_id);
    co_return fail(kAlreadyRunning);
  }

  auto client = make_client ? make_client(provider, std::move(*key)) : llm::make_client(provider, std::move(*key));
  auto chain = InteractionChain::with_client(app, std::move(client), req.desk_id, req.conversation_id, *token);
  std::vector<Json> blocks;
  blocks.reserve(attachments->content_blocks.size());
  for (const auto& b : attachments->content_blocks) blocks.emplace_back(b);

  Result<models::InteractionSummary> outcome;
  try {
    outcome = co_await run_interaction_chain(chain, std::move(user_text), std::move(req.conversation_history),
                                             std::move(blocks), std::move(registry));
  } catch (const std::exception& e) {
    outcome = fail(std::string("unexpected failure: ") + e.what());
  }
  unregister_interaction(*state, req.conversation_id);

  if (outcome) {
    LOG_DEBUG(T, "Interaction completed successfully for desk: {}", req.desk_id);
    co_return outcome;
  }
  const std::string& e = outcome.error();
  // Only the user's own cancel counts as one; other errors that mention the word are failures.
  if (token->is_cancelled() && e.find("cancelled") != std::string::npos) {
    LOG_DEBUG(T, "Interaction cancelled for desk: {}", req.desk_id);
    co_return fail(kInteractionCancelled);
  }
  std::string message = "Interaction failed: " + e;
  LOG_ERROR(T, "❌ {}", message);
  report_interaction_error(chain, e, classify_interaction_error(e), "Desk: " + req.desk_id);
  co_return fail(std::move(message));
}

Status cancel_llm_interaction(int64_t conversation_id, InteractionState& state) {
  LOG_DEBUG(T, "Cancelling interaction for conversation: {}", conversation_id);
  auto& map = *state.active_interactions;
  std::lock_guard l(map.mutex);
  auto it = map.tokens.find(conversation_id);
  if (it == map.tokens.end()) return fail(kNoActiveInteraction);
  it->second.cancel();
  return {};
}

}  // namespace quillora::interaction
