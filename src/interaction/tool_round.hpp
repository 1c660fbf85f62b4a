#pragma once
// The tool calls of one round: each call runs as its own task on the desk's MCP server, bounded by
// the registry's tool time-out; the round reports every start and completion to the page, merges the
// outcomes into the round's records in call order and aborts everything on a cancel.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interaction/turn_record.hpp"
#include "models/interaction_events.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::mcp {
class MCPRegistry;
}

namespace quillora::interaction {

inline constexpr const char* kToolTarget = "quillora_tallisen::commands::tool_execution";
inline constexpr const char* kToolRoundCancelled = "Tool execution cancelled by user";

// What one tool task hands back to its round.
struct ToolCallOutcome {
  std::string execution_id;
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> error;
  std::optional<Json> result;
  size_t index = 0;
  bool success = false;
  uint64_t execution_time_ms = 0;
};

// One call through the tool index and the desk's client. Every failure is reported inside the
// outcome. A cancelled `abort` drops the call where it waits.
Task<ToolCallOutcome> execute_tool_call(std::string tool_name, std::string tool_use_id, std::string desk_id,
                                        std::string execution_id, Json parameters,
                                        std::shared_ptr<mcp::MCPRegistry> registry, size_t index,
                                        std::optional<CancellationToken> abort = std::nullopt);

// What runs one call of a round: execute_tool_call, or a stand-in in tests and benchmarks.
using ToolRunner = std::function<Task<ToolCallOutcome>(std::string tool_name, std::string tool_use_id,
                                                       std::string desk_id, std::string execution_id, Json parameters,
                                                       std::shared_ptr<mcp::MCPRegistry> registry, size_t index,
                                                       std::optional<CancellationToken> abort)>;

// The round's failure: the error (kind `cancelled` for the user's stop, its only cause) with the
// records as they stood.
struct ToolRoundFailure {
  Error error;
  std::vector<models::ToolResult> records;
};
using ToolRoundResult = std::expected<std::vector<models::ToolResult>, ToolRoundFailure>;

// Runs every call at once and returns the records in call order, or fails with
// "Tool execution cancelled by user" when `cancel` is requested before all have finished. Every
// start and completion goes to the page through `record`, which outlives the round.
Task<ToolRoundResult> execute_tools_parallel(std::vector<models::ToolCall> tool_calls, std::string desk_id,
                                             std::shared_ptr<mcp::MCPRegistry> registry, TurnRecord& record,
                                             CancellationToken cancel, ToolRunner run_tool = {});

}  // namespace quillora::interaction
