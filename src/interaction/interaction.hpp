#pragma once
// The entry of one user turn: attachments, the active provider and its key, the stored user item,
// one running interaction per conversation, the round loop, and the answer the page receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "interaction/chain.hpp"
#include "interaction/interaction_state.hpp"
#include "llm/client.hpp"
#include "models/interaction_events.hpp"
#include "runtime/result.hpp"

namespace quillora::mcp {
class MCPRegistry;
}

namespace quillora::interaction {

inline constexpr const char* kAlreadyRunning =
    "An interaction is already in progress for this conversation. Please wait for it to complete or cancel it "
    "first.";
inline constexpr const char* kNoActiveInteraction = "No active interaction found for this conversation";
inline constexpr const char* kInteractionCancelled = "Interaction cancelled";

struct InteractionRequest {
  std::string content;
  std::vector<std::string> file_resource_ids;
  int64_t conversation_id = 0;
  std::vector<Json> conversation_history;
  std::string desk_id;
};

// Builds the provider client from its key; the default is llm::make_client.
using ClientFactory = std::function<std::unique_ptr<llm::LLMClient>(llm::LLMProvider, std::string)>;

Task<Result<models::InteractionSummary>> execute_llm_interaction(AppHandle app, InteractionRequest request,
                                                                std::shared_ptr<mcp::MCPRegistry> registry,
                                                                std::shared_ptr<InteractionState> state,
                                                                ClientFactory make_client = {});

// Asks the conversation's running interaction to stop; the entry stays until its loop returns.
Status cancel_llm_interaction(int64_t conversation_id, InteractionState& state);

// The program closes: every running interaction stops as at the user's stop (storing what that
// stores), and one that starts from now on stops at its first wait. Returns at once.
void stop_all_interactions(InteractionState& state);
// Waits until no interaction runs any more, at most `bound`; false when some still ran then.
bool wait_for_interactions(InteractionState& state, std::chrono::milliseconds bound);

// "[{local time}] - {content}", then "\n\n" and each text part followed by "\n\n".
std::string compose_user_text(std::string_view local_time, std::string_view content,
                              const std::vector<std::string>& text_parts);

}  // namespace quillora::interaction
