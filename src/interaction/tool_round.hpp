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

#include "context/app_context.hpp"
#include "models/interaction_events.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace quillora::mcp {
class MCPRegistry;
}

namespace quillora::interaction {

inline constexpr const char* kToolTarget = "quillora_tallisen::commands::tool_execution";
inline constexpr const char* kCancelledByUser = "Cancelled by user";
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

// Sends a finished "tool-execution-completed" record to the page.
void emit_tool_execution_completed(AppContext& app, const models::InteractionEvent& event);

// The desk's category, or "Personal" when it cannot be read.
std::string get_workspace_type(std::string_view desk_id);
// "github_create_issue" -> {"github", "create_issue"}; a name without "_" -> {"unknown", name}.
std::pair<std::string, std::string> split_tool_name(std::string_view tool_name);
// "unknown", "timeout", "invalid_params", "cancelled" or "server_error".
const char* tool_error_category(const std::optional<std::string>& error);
// The analytics event of one finished tool: its name and properties.
std::pair<std::string, Json> tool_analytics_event(std::string_view tool_name, bool success,
                                                  const std::optional<std::string>& error,
                                                  uint64_t execution_time_ms, std::string_view workspace_type);
// Reads the workspace type now and hands the analytics event over without waiting for it.
void track_tool_execution(std::string_view desk_id, std::string_view tool_name, bool success,
                          const std::optional<std::string>& error, uint64_t execution_time_ms);

// The round's failure: the error text with the records as they stood.
struct ToolRoundFailure {
  std::string error;
  std::vector<models::ToolResult> records;
};
using ToolRoundResult = std::expected<std::vector<models::ToolResult>, ToolRoundFailure>;

// Runs every call at once and returns the records in call order, or fails with
// "Tool execution cancelled by user" when `cancel` is requested before all have finished.
Task<ToolRoundResult> execute_tools_parallel(std::vector<models::ToolCall> tool_calls, std::string desk_id,
                                             std::shared_ptr<mcp::MCPRegistry> registry, AppHandle app,
                                             int64_t conversation_id, CancellationToken cancel,
                                             ToolRunner run_tool = {});

}  // namespace quillora::interaction
