/*
 * Turns the outcome of one finished tool call into an analytics event and hands it to the sender.
 * The tool's full name is split into server and tool, and the success flag then picks the event's
 * name and which properties go with it. Building the event is kept apart from sending it and
 * touches no shared state.
 */
#include "analytics/tool_events.hpp"

#include "analytics/analytics.hpp"

namespace quillora::analytics {

std::pair<std::string, std::string> split_tool_name(std::string_view tool_name) {
  // Only the first underscore divides the name, so later ones stay in the tool part; "_list" gives
  // an empty server name, not "unknown".
  auto cut = tool_name.find('_');
  if (cut == std::string_view::npos) return {"unknown", std::string(tool_name)};
  return {std::string(tool_name.substr(0, cut)), std::string(tool_name.substr(cut + 1))};
}

const char* tool_error_category(const std::optional<std::string>& error) {
  if (!error) return "unknown";
  const std::string& e = *error;
  // The search is case-sensitive and the first match wins: "invalid timeout" counts as "timeout",
  // while "Timeout" falls through to "server_error".
  if (e.find("timeout") != std::string::npos) return "timeout";
  if (e.find("invalid") != std::string::npos || e.find("parameter") != std::string::npos) return "invalid_params";
  if (e.find("Cancelled") != std::string::npos) return "cancelled";
  return "server_error";
}

std::pair<std::string, Json> tool_analytics_event(std::string_view tool_name, bool success,
                                                  const std::optional<std::string>& error,
                                                  uint64_t execution_time_ms, std::string_view workspace_type) {
  auto [server, tool] = split_tool_name(tool_name);
  Json props = Json::object();
  props["tool_name"] = std::move(tool);
  props["server_name"] = std::move(server);
  // Duration and workspace type go out with a success only; a failure carries its category, never
  // the error text itself.
  if (success) {
    props["execution_time_ms"] = execution_time_ms;
    props["workspace_type"] = std::string(workspace_type);
    return {"tool_executed", std::move(props)};
  }
  props["error_category"] = tool_error_category(error);
  return {"tool_execution_failed", std::move(props)};
}

void track_tool_execution(std::string_view workspace_type, std::string_view tool_name, bool success,
                          const std::optional<std::string>& error, uint64_t execution_time_ms) {
  auto [name, props] = tool_analytics_event(tool_name, success, error, execution_time_ms, workspace_type);
  send_analytics_event(std::move(name), std::move(props));
}

}  // namespace quillora::analytics
