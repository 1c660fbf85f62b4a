#pragma once
// One user turn carried through the model: rounds of a model call, the tools it asks for (all at
// once), stored items and events to the page, until an answer asks for no tools or 15 rounds pass.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "interaction/tool_round.hpp"
#include "interaction/turn_record.hpp"
#include "llm/client.hpp"
#include "mcp/types.hpp"
#include "models/interaction_events.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::mcp {
class MCPRegistry;
}

namespace quillora::interaction {

inline constexpr const char* kInteractionTarget = "quillora_tallisen::commands::llm_interaction";
inline constexpr uint32_t kMaxRounds = 15;

// The context of one running interaction, owned by the command that runs it.
struct InteractionChain {
  AppHandle app;
  int64_t conversation_id = 0;
  std::string desk_id;
  std::unique_ptr<llm::LLMClient> client;
  CancellationToken cancel;
  uint32_t current_round = 0;
  // Runs each tool call; empty: through the desk's MCP servers.
  ToolRunner run_tool;
  // The turn's stored items and events.
  TurnRecord record;

  // The provider's client built from the API key alone (it runs the provider's built-in model).
  static InteractionChain create(AppHandle app, llm::LLMProvider provider, std::string api_key, std::string desk_id,
                                 int64_t conversation_id, CancellationToken cancel);
  // The same around a client made elsewhere.
  static InteractionChain with_client(AppHandle app, std::unique_ptr<llm::LLMClient> client, std::string desk_id,
                                      int64_t conversation_id, CancellationToken cancel);
};

// The new user turn: the text alone as a string, or a "text" block followed by the attachment blocks.
Json build_user_turn(const std::string& user_text, const std::vector<Json>& blocks);

// One "tool_result" block per record, in order.
std::vector<Json> format_tool_result(const std::vector<llm::ToolResultBlock>& results);

// "api-error" when the text names the API, else "tool-error" when it names a tool, else "unknown".
models::InteractionErrorType classify_interaction_error(std::string_view error);

using TurnOutcome = std::expected<models::InteractionSummary, TurnFailure>;

// Runs the rounds, recording the turn through the chain's record. A user's stop ends it with "API
// call cancelled by user" (during a model call) or "Tool execution cancelled by user" (during the
// tools), each of kind `cancelled`, once what the user saw is stored.
Task<TurnOutcome> run_interaction_chain(InteractionChain& chain, std::string user_text, std::vector<Json> history,
                                        std::vector<Json> blocks, std::shared_ptr<mcp::MCPRegistry> registry);

}  // namespace quillora::interaction
