#pragma once
// The analytics events of the tools an interaction runs: "tool_executed" for a call that succeeded,
// "tool_execution_failed" for one that failed, each with one flat object of properties.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/json.hpp"

namespace quillora::analytics {

// "github_create_issue" -> {"github", "create_issue"}; a name without "_" -> {"unknown", name}.
std::pair<std::string, std::string> split_tool_name(std::string_view tool_name);
// "unknown", "timeout", "invalid_params", "cancelled" or "server_error".
const char* tool_error_category(const std::optional<std::string>& error);
// The event of one finished tool: its name and properties.
std::pair<std::string, Json> tool_analytics_event(std::string_view tool_name, bool success,
                                                  const std::optional<std::string>& error,
                                                  uint64_t execution_time_ms, std::string_view workspace_type);
// Hands the event of one finished tool to the sender and returns at once.
void track_tool_execution(std::string_view workspace_type, std::string_view tool_name, bool success,
                          const std::optional<std::string>& error, uint64_t execution_time_ms);

}  // namespace quillora::analytics
