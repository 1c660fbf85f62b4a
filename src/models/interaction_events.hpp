/*
 * Holds one tool run in three forms: ToolResult is the full working record, ToolExecutionSummary
 * its short form, and the tool events what is announced while the interaction goes on. The short
 * forms are gathered in an InteractionSummary, which InteractionComplete carries. InteractionEvent
 * wraps exactly one of the event records in a variant, so name and JSON both follow from the type
 * stored.
 */
#pragma once
// The records with which an interaction reports to the page, and its final summary.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/chat_types.hpp"
#include "runtime/json.hpp"

namespace quillora::models {

enum class ToolExecutionStatus { Success, Error };
const char* to_text(ToolExecutionStatus s);

enum class InteractionErrorType { ApiError, ToolError, ConfigurationError, ParseError, Unknown };
const char* to_text(InteractionErrorType t);

struct ToolResult {
  // Made by new_tool_execution for this run, whereas `tool_use_id` is the id that came with the
  // ToolCall.
  std::string id;
  std::string tool_use_id;
  std::string tool_name;
  Json parameters;
  std::optional<Json> result;
  std::optional<std::string> error;
  // Unix time in milliseconds, the base for `execution_time_ms`.
  uint64_t started_at = 0;
  uint64_t execution_time_ms = 0;
  // Success is also the value before completion, so the status alone does not tell whether the run
  // has ended.
  ToolExecutionStatus status = ToolExecutionStatus::Success;
};

// A fresh execution record: new v4 UUID id, started now, success until completed.
ToolResult new_tool_execution(std::string tool_use_id, std::string tool_name, Json parameters);
// Sets the run time, the outcome, the result and the error.
void stamp_tool_completion(ToolResult& r, bool success, std::optional<Json> result, std::optional<std::string> error);
std::vector<ToolResult> tool_calls_to_results(std::vector<ToolCall> calls);

struct ToolExecutionSummary {
  std::string tool_name;
  ToolExecutionStatus status = ToolExecutionStatus::Success;
  uint64_t execution_time_ms = 0;
  // The run time as text after a success, otherwise the error text.
  std::string description;

  static ToolExecutionSummary from_result(const ToolResult& r);
  Json to_json() const;
};

struct InteractionSummary {
  int64_t conversation_id = 0;
  uint32_t total_rounds = 0;
  uint32_t total_tools_executed = 0;
  bool conversation_complete = false;
  std::vector<ToolExecutionSummary> tool_summary;

  Json to_json() const;
};

// The event records have no default values, so a plain local one starts with indeterminate
// numbers; fill every field by brace initialization.
struct LlmContentReceived {
  int64_t conversation_id;
  std::string content;
  uint32_t interaction_round;
  bool is_final;
  std::optional<std::string> thoughts;
};
struct LlmThoughtsReceived {
  int64_t conversation_id;
  std::string thoughts;
  uint32_t interaction_round;
};
struct ToolExecutionStarted {
  int64_t conversation_id;
  // Taken from ToolResult::id when the event is built by InteractionEvent::tool_execution_started.
  std::string tool_execution_id;
  std::string tool_use_id;
  std::string tool_name;
  Json parameters;
  uint64_t started_at;
};
struct ToolExecutionCompleted {
  int64_t conversation_id;
  std::string tool_execution_id;
  std::string tool_use_id;
  std::string tool_name;
  bool success;
  // Independent of `success`: nothing in the type stops a failed run from carrying result data.
  std::optional<Json> result_data;
  std::optional<std::string> error_message;
  uint64_t execution_time_ms;
  uint64_t completed_at;
};
struct InteractionComplete {
  InteractionSummary summary;
};
struct InteractionError {
  int64_t conversation_id;
  std::string error;
  InteractionErrorType error_type;
  uint32_t interaction_round;
  std::optional<std::string> context;
};
struct InteractionCancelled {
  int64_t conversation_id;
  uint32_t interaction_round;
  // A count, not a list of the tools.
  uint32_t cancelled_tools;
};

struct InteractionEvent {
  // The order is part of the contract: type() uses the index to look up the name. Add a new
  // alternative at the same position in that table, and give it a branch in to_json.
  std::variant<LlmContentReceived, LlmThoughtsReceived, ToolExecutionStarted, ToolExecutionCompleted,
               InteractionComplete, InteractionError, InteractionCancelled>
      kind;

  // Copies from the record, which stays usable for the later stamping. The conversation id comes
  // separately because ToolResult has none.
  static InteractionEvent tool_execution_started(const ToolResult& r, int64_t conversation_id);

  // The kind's text, which is also the page event's name.
  const char* type() const;
  Json to_json() const;
};

}  // namespace quillora::models
