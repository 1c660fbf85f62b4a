#pragma once
// What one user turn leaves behind, kept in one place: the items it stores in its conversation
// (their ids, their sequence numbers, which of them share a transaction) and the events the page
// hears as it runs, with the analytics of its tools. The round loop says what happened; this says
// how it is recorded.
//
// Items are numbered inside the transaction that stores them, so items stored at the same moment by
// other turns or processes never share a number, and an id taken by another process on the same
// data folder moves on to the next free one. A failure to send an event is the page's loss only:
// the sinks never fail the sender.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "llm/client.hpp"
#include "models/interaction_events.hpp"
#include "runtime/result.hpp"

namespace quillora::interaction {

// The error of a tool call that the user's stop cut off.
inline constexpr const char* kCancelledByUser = "Cancelled by user";

// How a turn ended without its summary: the error with its unchanged text (of kind `cancelled` for
// the user's stop) and the type the page is told of any other failure.
struct TurnFailure {
  Error error;
  models::InteractionErrorType type = models::InteractionErrorType::Unknown;
};
// A step's items stored, or the turn's failure.
using Stored = std::expected<void, TurnFailure>;

class TurnRecord {
 public:
  TurnRecord(AppHandle app, int64_t conversation_id);

  int64_t conversation_id() const { return conversation_id_; }

  // The workspace type the tool analytics report: the desk's category once the turn has read the
  // desk; "Personal" until then.
  void set_workspace_type(std::string category) { workspace_type_ = std::move(category); }

  // ---- stored items; a failure leaves nothing of the call stored ----

  // The user's message as typed, with the attached resource ids. Fails with the database's text
  // when it cannot be opened, else with "Failed to save user message: {e}" (logged).
  Status user_message(const std::string& content, const std::vector<std::string>& file_resource_ids);
  // The answer steps fail with the database's text ("unknown") when it cannot be opened. Each
  // stores the round's answer the moment it has arrived, in a transaction of its own, and its
  // "conversation-updated" goes out before anything else of the round. The answer's text is lent to
  // the stored item and handed back: a long answer is not held twice.
  // An answer that asks for no tools. "Failed to save assistant message: {e}" ("unknown").
  Stored final_answer(uint32_t round, llm::LLMResponse& answer);
  // An answer with tool calls, before they run. "Failed to save assistant message with tools: {e}"
  // ("tool-error").
  Stored tool_answer(uint32_t round, llm::LLMResponse& answer);
  // The records of a finished tool round, one tool item per record in call order, with the
  // conversation's counters, in one transaction. "Failed to save tool execution: {e}"
  // ("tool-error").
  Stored tool_items(uint32_t round, const std::vector<models::ToolResult>& records);

  // The user's stop while the model was answering: the cancellation item. Sends no event.
  void stopped_waiting_for_model(uint32_t round);
  // The user's stop during a tool round, whose answer is stored already: one tool item per record
  // as it stood (a call cut off holds "Cancelled by user" as its error) and the cancellation item,
  // in one transaction; then "interaction-cancelled" with the number of calls cut off. A failed
  // store is skipped.
  void stopped_during_tools(uint32_t round, const std::vector<models::ToolResult>& records);
  // A failed turn: the system item with the error (skipped when it cannot be stored) and
  // "interaction-error".
  void failed(uint32_t round, const std::string& error, models::InteractionErrorType type, std::string context);

  // ---- events ----

  // The answer's text is lent to the event and handed back once it is sent.
  void content_received(uint32_t round, llm::LLMResponse& answer, bool is_final);
  void thoughts_received(uint32_t round, const std::string& thoughts);
  void tool_started(const models::ToolResult& record);
  // "tool-execution-completed"; with `track`, also the call's analytics event.
  void tool_completed(models::ToolExecutionCompleted done, bool track);
  void complete(const models::InteractionSummary& summary);

 private:
  AppHandle app_;
  int64_t conversation_id_;
  std::string workspace_type_ = "Personal";
};

// Records whose error is exactly "Cancelled by user".
uint32_t count_cancelled_tool_results(const std::vector<models::ToolResult>& records);

}  // namespace quillora::interaction
