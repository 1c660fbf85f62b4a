#pragma once
// A user's problem report becomes a bug ticket: the conversation's tool executions and the desk's
// active MCP servers go to the model for an analysis, and the ticket is posted to the feedback
// webhook. Nothing is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_context.hpp"
#include "magic/json_text.hpp"
#include "magic/model_access.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::feedback {

inline constexpr const char* kTarget = "quillora_tallisen::commands::feedback";
inline constexpr const char* kAppVersion = "0.7.0";

// One stored tool execution of the conversation.
struct ToolExecutionDetail {
  std::string name;
  std::string status;               // "SUCCESS" when the error column is NULL, else "FAILED"
  magic::SortedJson parameters;     // the stored text parsed; {} when NULL or not JSON
  uint64_t result_size_chars = 0;   // bytes of the result text
  std::optional<std::string> error;
  int64_t execution_time_ms = 0;

  // {"name","status","parameters","resultSizeChars","error","executionTimeMs"}
  Json to_json() const;
};

// The user of the most recently accessed active session; "Unknown User" and a placeholder address
// when there is none.
Result<std::pair<std::string, std::string>> get_current_user_info();
Result<std::vector<ToolExecutionDetail>> get_conversation_tool_executions(int64_t conversation_id);
// {"name","packageName"} per active server of the desk.
Result<std::vector<Json>> get_desk_active_mcp_servers(std::string_view desk_id);
// The package after the first "-y" that is not the last argument; else the command; else "unknown".
std::string package_name_of(const std::optional<std::string>& command, const std::optional<std::string>& args);

std::string format_action_sequence(const std::vector<ToolExecutionDetail>& executions);

struct Analysis {
  std::string ticket_name = "Bug Report";
  std::string problem_summary = "No summary available";
  std::string potential_solution = "No solution suggested";
};
// The three members of the model's analysis, each only when it is a text.
Analysis read_analysis(const Json& analysis);

std::string ticket_description(std::string_view feedback, const Analysis& analysis, std::string_view action_sequence,
                               std::string_view user_name, std::string_view user_email);

// The compact webhook body {"userName","userEmail","ticketName","ticketDescription"}.
Result<std::string> webhook_payload(std::string_view user_name, std::string_view user_email,
                                    std::string_view ticket_name, std::string_view description);

// The whole command: gather, analyse, post. Success or one error text.
Task<Status> submit_feedback(AppHandle app, std::string feedback, int64_t conversation_id, std::string desk_id,
                             magic::MagicServices services);

}  // namespace quillora::feedback
