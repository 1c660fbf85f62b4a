/*
 * Follows a tool call from request to report and turns the outcome into JSON.
 * tool_calls_to_results opens a ToolResult for each call, stamp_tool_completion closes it with run
 * time and outcome, and ToolExecutionSummary::from_result condenses it, so stamping has to come
 * before condensing. InteractionEvent::to_json writes the event's name and the fields of whichever
 * record its variant holds into one flat object. The functions keep no shared state; the record
 * passed between them carries everything.
 */
#include "models/interaction_events.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <fmt/format.h>

#include "runtime/ids.hpp"
#include "runtime/time_text.hpp"

namespace quillora::models {

const char* to_text(ToolExecutionStatus s) { return s == ToolExecutionStatus::Success ? "success" : "error"; }

// These texts end up in the "errorType" field of an error event, so a changed spelling changes
// what the page receives.
const char* to_text(InteractionErrorType t) {
  switch (t) {
    case InteractionErrorType::ApiError: return "api-error";
    case InteractionErrorType::ToolError: return "tool-error";
    case InteractionErrorType::ConfigurationError: return "configuration-error";
    case InteractionErrorType::ParseError: return "parse-error";
    // Takes Unknown and also any enumerator added later without a case, which would then be
    // reported as "unknown" with no compile error.
    default: return "unknown";
  }
}

ToolResult new_tool_execution(std::string tool_use_id, std::string tool_name, Json parameters) {
  ToolResult r;
  r.id = ids::uuid_v4();
  r.tool_use_id = std::move(tool_use_id);
  r.tool_name = std::move(tool_name);
  r.parameters = std::move(parameters);
  // stamp_tool_completion measures from this moment, so a record must be made here, or given a
  // start time by hand, before it is stamped.
  r.started_at = timetext::unix_millis_unsigned();
  return r;
}

void stamp_tool_completion(ToolResult& r, bool success, std::optional<Json> result, std::optional<std::string> error) {
  uint64_t now = timetext::unix_millis_unsigned();
  // The subtraction is unsigned, so a clock that was set back would wrap to a huge number. Started
  // at 1000 and now 1250 gives 250; started at 1000 and now 990 gives 0.
  r.execution_time_ms = now >= r.started_at ? now - r.started_at : 0;
  r.status = success ? ToolExecutionStatus::Success : ToolExecutionStatus::Error;
  // Both values replace what the record held, and an empty optional clears the field. Neither is
  // checked against `success`, so the caller has to pass a matching set.
  r.result = std::move(result);
  r.error = std::move(error);
}

std::vector<ToolResult> tool_calls_to_results(std::vector<ToolCall> calls) {
  std::vector<ToolResult> out;
  out.reserve(calls.size());
  // Order is kept, one record for each call. The start time is taken at this conversion, so time a
  // call spends waiting for its turn counts as run time too.
  for (auto& c : calls) out.push_back(new_tool_execution(std::move(c.id), std::move(c.name), std::move(c.input)));
  return out;
}

ToolExecutionSummary ToolExecutionSummary::from_result(const ToolResult& r) {
  ToolExecutionSummary s;
  s.tool_name = r.tool_name;
  s.status = r.status;
  s.execution_time_ms = r.execution_time_ms;
  // A success shows its time, such as "Completed in 250ms" for 250; a failure shows its error
  // text, or "Unknown error" when none was stored. A record not yet stamped still has the status
  // Success and reads "Completed in 0ms".
  if (r.status == ToolExecutionStatus::Success)
    s.description = fmt::format("Completed in {}ms", r.execution_time_ms);
  else
    s.description = r.error.value_or("Unknown error");
  return s;
}

Json ToolExecutionSummary::to_json() const {
  Json j = Json::object();
  j["toolName"] = tool_name;
  j["status"] = to_text(status);
  j["executionTimeMs"] = execution_time_ms;
  j["description"] = description;
  return j;
}

namespace {
// Writes into an object the caller made, so the same fields can stand alone in
// InteractionSummary::to_json or beside "type" in a completion event.
void write_summary_fields(Json& j, const InteractionSummary& s) {
  j["conversationId"] = s.conversation_id;
  j["totalRounds"] = s.total_rounds;
  j["totalToolsExecuted"] = s.total_tools_executed;
  j["conversationComplete"] = s.conversation_complete;
  // Starts as an array so that a summary without tools gives an empty list.
  Json list = Json::array();
  for (const auto& t : s.tool_summary) list.push_back(t.to_json());
  j["toolSummary"] = std::move(list);
}
}  // namespace

Json InteractionSummary::to_json() const {
  Json j = Json::object();
  write_summary_fields(j, *this);
  return j;
}

InteractionEvent InteractionEvent::tool_execution_started(const ToolResult& r, int64_t conversation_id) {
  // The fields are filled by position. Three neighbours are strings, so swapping them in
  // ToolExecutionStarted would still compile and mix up the ids and the name.
  return {ToolExecutionStarted{conversation_id, r.id, r.tool_use_id, r.tool_name, r.parameters, r.started_at}};
}

const char* InteractionEvent::type() const {
  // Indexed by the variant's position, so the order must match the alternatives of `kind`.
  // ToolExecutionStarted is the third, index 2, and gives "tool-execution-started".
  static constexpr const char* names[] = {"llm-content-received",    "llm-thoughts-received", "tool-execution-started",
                                          "tool-execution-completed", "interaction-complete",  "interaction-error",
                                          "interaction-cancelled"};
  return names[kind.index()];
}

Json InteractionEvent::to_json() const {
  Json j = Json::object();
  j["type"] = type();
  // The branch is chosen at compile time for each alternative. One without a branch here would
  // still compile, and its event would carry nothing but "type".
  std::visit(
      [&j](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LlmContentReceived>) {
          j["conversationId"] = e.conversation_id;
          j["content"] = e.content;
          j["interactionRound"] = e.interaction_round;
          j["isFinal"] = e.is_final;
          j["thoughts"] = or_null(e.thoughts);
        } else if constexpr (std::is_same_v<T, LlmThoughtsReceived>) {
          j["conversationId"] = e.conversation_id;
          j["thoughts"] = e.thoughts;
          j["interactionRound"] = e.interaction_round;
        } else if constexpr (std::is_same_v<T, ToolExecutionStarted>) {
          j["conversationId"] = e.conversation_id;
          j["toolExecutionId"] = e.tool_execution_id;
          j["toolUseId"] = e.tool_use_id;
          j["toolName"] = e.tool_name;
          j["parameters"] = sorted_json(e.parameters);
          j["startedAt"] = e.started_at;
        } else if constexpr (std::is_same_v<T, ToolExecutionCompleted>) {
          j["conversationId"] = e.conversation_id;
          j["toolExecutionId"] = e.tool_execution_id;
          j["toolUseId"] = e.tool_use_id;
          j["toolName"] = e.tool_name;
          j["success"] = e.success;
          // The key is written even without a result, as null, so a reader can tell "no result"
          // from an unknown field.
          j["resultData"] = e.result_data ? sorted_json(*e.result_data) : Json(nullptr);
          j["errorMessage"] = or_null(e.error_message);
          j["executionTimeMs"] = e.execution_time_ms;
          j["completedAt"] = e.completed_at;
        } else if constexpr (std::is_same_v<T, InteractionComplete>) {
          // The summary's fields go directly beside "type", not under a key of their own.
          write_summary_fields(j, e.summary);
        } else if constexpr (std::is_same_v<T, InteractionError>) {
          j["conversationId"] = e.conversation_id;
          j["error"] = e.error;
          j["errorType"] = to_text(e.error_type);
          j["interactionRound"] = e.interaction_round;
          j["context"] = or_null(e.context);
        } else if constexpr (std::is_same_v<T, InteractionCancelled>) {
          j["conversationId"] = e.conversation_id;
          j["interactionRound"] = e.interaction_round;
          j["cancelledTools"] = e.cancelled_tools;
        }
      },
      kind);
  return j;
}

}  // namespace quillora::models
