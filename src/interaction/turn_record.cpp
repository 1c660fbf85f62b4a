#include "interaction/turn_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>

#include "analytics/tool_events.hpp"
#include "chat/message_items.hpp"
#include "logging/log.hpp"
#include "runtime/ids.hpp"
#include "runtime/time_text.hpp"

namespace quillora::interaction {

namespace {
constexpr const char* kInteractionLog = "quillora_tallisen::commands::llm_interaction";

// Ids of the form "{kind}_{ms}[_{suffix}]" with the process's strictly rising clock: unique within
// the process; when another process has stored the same one, the next call gives the next free value.
std::function<std::string()> timed_id(std::string kind, std::string suffix = {}) {
  return [kind = std::move(kind), suffix = std::move(suffix)] {
    return suffix.empty() ? fmt::format("{}_{}", kind, timetext::unique_millis())
                          : fmt::format("{}_{}_{}", kind, timetext::unique_millis(), suffix);
  };
}

// "user_{ms}_{random unsigned 32-bit}"; a taken one is followed by a fresh draw.
std::string user_id() {
  return fmt::format("user_{}_{}", timetext::unix_millis(),
                     ids::random_below(uint64_t{std::numeric_limits<uint32_t>::max()} + 1));
}

chat::NewItem new_item(int64_t conversation_id, std::string type, std::optional<uint32_t> round,
                       std::function<std::string()> make_id) {
  chat::NewItem n;
  n.item.item_id = make_id();
  n.item.conversation_id = conversation_id;
  n.item.item_type = std::move(type);
  if (round) n.item.round_number = *round;
  n.item.created_at = timetext::rfc3339_utc_fraction();
  n.next_id = std::move(make_id);
  return n;
}

chat::NewItem answer_item(int64_t conversation_id, uint32_t round) {
  return new_item(conversation_id, "assistant", round, timed_id("assistant", std::to_string(round)));
}

chat::NewItem tool_item(int64_t conversation_id, uint32_t round, const models::ToolResult& r) {
  // The execution id is a fresh UUID: unique by itself.
  auto n = new_item(conversation_id, "tool_execution", round, [id = "tool_exec_" + r.id] { return id; });
  n.next_id = nullptr;
  n.item.tool_name = r.tool_name;
  n.item.tool_use_id = r.tool_use_id;
  n.item.execution_id = r.id;
  n.item.parameters = sorted_json_text(r.parameters);
  if (r.status == models::ToolExecutionStatus::Error) {
    n.item.error = r.error;
  } else if (r.result) {
    n.item.result = sorted_json_text(*r.result);
  }
  n.item.execution_time_ms = static_cast<int64_t>(r.execution_time_ms);
  return n;
}

// The items of a round's tool calls, one per record in call order.
std::vector<chat::NewItem> tool_items_of(int64_t conversation_id, uint32_t round,
                                        const std::vector<models::ToolResult>& records, size_t room_for = 0) {
  std::vector<chat::NewItem> items;
  items.reserve(records.size() + room_for);
  for (const auto& r : records) items.push_back(tool_item(conversation_id, round, r));
  return items;
}

chat::NewItem cancellation_item(int64_t conversation_id, uint32_t round) {
  auto n = new_item(conversation_id, "system", round, timed_id("cancel"));
  n.item.content = "User cancelled interaction";
  return n;
}

// What a failed save of one kind of item reads and is reported as.
struct SaveFailure {
  std::string_view prefix;
  models::InteractionErrorType type;
};
constexpr SaveFailure kAnswerFailure{"Failed to save assistant message", models::InteractionErrorType::Unknown};
constexpr SaveFailure kToolAnswerFailure{"Failed to save assistant message with tools",
                                         models::InteractionErrorType::ToolError};
constexpr SaveFailure kToolItemFailure{"Failed to save tool execution", models::InteractionErrorType::ToolError};

// Stores the items in one transaction. The database's own text when it cannot be opened; else the
// failing item's prefix (the first item's for the transaction as a whole) before the cause. Item i
// fails as failures[i], the items past the list as its last.
Stored store(AppContext& app, std::vector<chat::NewItem>& items, std::initializer_list<SaveFailure> failures) {
  auto stored = chat::append_chat_message_items(app, items);
  if (stored) return {};
  auto& f = stored.error();
  if (!f.item) return std::unexpected(TurnFailure{Error{std::move(f.error)}, models::InteractionErrorType::Unknown});
  const SaveFailure& kind = *(failures.begin() + std::min(*f.item, failures.size() - 1));
  return std::unexpected(TurnFailure{Error{fmt::format("{}: {}", kind.prefix, f.error)}, kind.type});
}

// Stores the round's answer as one item. Its text is moved into the item and back once it is
// stored, so that a long answer is held once (the thoughts are copied: they are short).
Stored store_answer(AppContext& app, int64_t conversation_id, uint32_t round, llm::LLMResponse& answer,
                    SaveFailure failure) {
  std::vector<chat::NewItem> items{answer_item(conversation_id, round)};
  auto& item = items[0].item;
  item.content = std::move(answer.content);
  item.thoughts = answer.thoughts;
  auto stored = store(app, items, {failure});
  answer.content = std::move(*item.content);
  return stored;
}
}  // namespace

TurnRecord::TurnRecord(AppHandle app, int64_t conversation_id)
    : app_(std::move(app)), conversation_id_(conversation_id) {}

Status TurnRecord::user_message(const std::string& content, const std::vector<std::string>& file_resource_ids) {
  std::vector<chat::NewItem> items{new_item(conversation_id_, "user", std::nullopt, user_id)};
  auto& item = items[0].item;
  item.content = content;
  if (!file_resource_ids.empty()) {
    Json ids = Json::array();
    for (const auto& id : file_resource_ids) ids.push_back(id);
    item.file_resource_ids = dump_json(ids);
  }
  auto stored = chat::append_chat_message_items(*app_, items);
  if (stored) return {};
  if (!stored.error().item) return fail(std::move(stored.error().error));
  LOG_ERROR(kInteractionLog, "❌ Failed to save user message: {}", stored.error().error);
  return fail("Failed to save user message: " + stored.error().error);
}

Stored TurnRecord::final_answer(uint32_t round, llm::LLMResponse& answer) {
  return store_answer(*app_, conversation_id_, round, answer, kAnswerFailure);
}

Stored TurnRecord::tool_answer(uint32_t round, llm::LLMResponse& answer) {
  return store_answer(*app_, conversation_id_, round, answer, kToolAnswerFailure);
}

Stored TurnRecord::tool_items(uint32_t round, const std::vector<models::ToolResult>& records) {
  auto items = tool_items_of(conversation_id_, round, records);
  return store(*app_, items, {kToolItemFailure});
}

void TurnRecord::stopped_waiting_for_model(uint32_t round) {
  std::vector<chat::NewItem> items{cancellation_item(conversation_id_, round)};
  (void)chat::append_chat_message_items(*app_, items);
}

void TurnRecord::stopped_during_tools(uint32_t round, const std::vector<models::ToolResult>& records) {
  auto items = tool_items_of(conversation_id_, round, records, 1);
  items.push_back(cancellation_item(conversation_id_, round));
  (void)chat::append_chat_message_items(*app_, items);
  models::InteractionEvent e{
      models::InteractionCancelled{conversation_id_, round, count_cancelled_tool_results(records)}};
  app_->emit(e.type(), e.to_json());
}

void TurnRecord::failed(uint32_t round, const std::string& error, models::InteractionErrorType type,
                        std::string context) {
  std::vector<chat::NewItem> items{new_item(conversation_id_, "system", round, timed_id("system"))};
  items[0].item.content = error;
  items[0].item.level = "error";
  (void)chat::append_chat_message_items(*app_, items);
  models::InteractionEvent e{models::InteractionError{conversation_id_, error, type, round, std::move(context)}};
  app_->emit(e.type(), e.to_json());
}

void TurnRecord::content_received(uint32_t round, llm::LLMResponse& answer, bool is_final) {
  models::InteractionEvent e{models::LlmContentReceived{conversation_id_, {}, round, is_final, answer.thoughts}};
  // The text is moved into its place in the event and back once the event is out: a long answer
  // is not copied for it.
  Json payload = e.to_json();
  Json& content = payload["content"];
  content = std::move(answer.content);
  app_->emit(e.type(), payload);
  answer.content = std::move(content.get_ref<std::string&>());
}

void TurnRecord::thoughts_received(uint32_t round, const std::string& thoughts) {
  models::InteractionEvent e{models::LlmThoughtsReceived{conversation_id_, thoughts, round}};
  app_->emit(e.type(), e.to_json());
}

void TurnRecord::tool_started(const models::ToolResult& record) {
  auto e = models::InteractionEvent::tool_execution_started(record, conversation_id_);
  app_->emit(e.type(), e.to_json());
}

void TurnRecord::tool_completed(models::ToolExecutionCompleted done, bool track) {
  models::InteractionEvent e{std::move(done)};
  app_->emit(e.type(), e.to_json());
  if (!track) return;
  const auto& d = std::get<models::ToolExecutionCompleted>(e.kind);
  analytics::track_tool_execution(workspace_type_, d.tool_name, d.success, d.error_message, d.execution_time_ms);
}

void TurnRecord::complete(const models::InteractionSummary& summary) {
  models::InteractionEvent e{models::InteractionComplete{summary}};
  app_->emit(e.type(), e.to_json());
}

uint32_t count_cancelled_tool_results(const std::vector<models::ToolResult>& records) {
  uint32_t n = 0;
  for (const auto& r : records)
    if (r.error && *r.error == kCancelledByUser) ++n;
  return n;
}

}  // namespace quillora::interaction
