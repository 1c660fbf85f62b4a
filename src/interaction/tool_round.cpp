#include "interaction/tool_round.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <variant>

#include "analytics/analytics.hpp"
#include <sqlite3.h>

#include "db/database.hpp"
#include "logging/log.hpp"
#include "mcp/registry.hpp"
#include "runtime/time_text.hpp"
#include "runtime/set_once.hpp"

namespace quillora::interaction {

namespace {
constexpr const char* T = kToolTarget;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The ends of the round's tasks, in the order they end; a task that ended abnormally leaves its
// error text instead of an outcome.
struct RoundInbox {
  explicit RoundInbox(asio::any_io_executor ex) : ex(ex), wake(std::make_shared<OnceSignal>(ex)) {}
  struct Ended {
    size_t index;
    std::variant<ToolCallOutcome, std::string> end;
  };
  asio::any_io_executor ex;
  std::mutex mutex;
  std::deque<Ended> ended;
  std::shared_ptr<OnceSignal> wake;  // replaced after every wait it ended

  void push(Ended e) {
    {
      std::lock_guard l(mutex);
      ended.push_back(std::move(e));
    }
    notify();
  }
  void notify() {
    std::shared_ptr<OnceSignal> w;
    {
      std::lock_guard l(mutex);
      w = wake;
    }
    w->fire();
  }
  // Returns when something was pushed or notified since the last wait (at once if an end waits).
  Task<void> wait() {
    std::shared_ptr<OnceSignal> w;
    {
      std::lock_guard l(mutex);
      if (!ended.empty()) co_return;
      w = wake;
    }
    co_await w->wait();
    std::lock_guard l(mutex);
    if (wake == w) wake = std::make_shared<OnceSignal>(ex);
  }
  std::optional<Ended> pop() {
    std::lock_guard l(mutex);
    if (ended.empty()) return std::nullopt;
    Ended e = std::move(ended.front());
    ended.pop_front();
    return e;
  }
};

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void emit_completed(AppContext& app, int64_t conversation_id, const models::ToolResult& r, bool success,
                    uint64_t execution_time_ms) {
  models::ToolExecutionCompleted done{conversation_id, r.id,     r.tool_use_id,     r.tool_name,
                                      success,         r.result, r.error,           execution_time_ms,
                                      timetext::unix_millis_unsigned()};
  emit_tool_execution_completed(app, models::InteractionEvent{std::move(done)});
}
}  // namespace

Task<ToolCallOutcome> execute_tool_call(std::string tool_name, std::string tool_use_id, std::string desk_id,
                                        std::string execution_id, Json parameters,
                                        std::shared_ptr<mcp::MCPRegistry> registry, size_t index,
                                        std::optional<CancellationToken> abort) {
  const auto start = std::chrono::steady_clock::now();
  LOG_INFO(T, "🔨 Executing tool: {} (id: {})", tool_name, tool_use_id);
  auto answer = co_await registry->call_tool(desk_id, tool_name, std::move(parameters), std::move(abort));
  ToolCallOutcome out;
  out.execution_time_ms = elapsed_ms(start);
  if (answer) {
    LOG_INFO(T, "✅ Tool {} completed in {}ms", tool_name, out.execution_time_ms);
    out.result = std::move(*answer);
  } else {
    LOG_ERROR(T, "❌ Tool {} failed: {}", tool_name, answer.error());
    out.error = std::move(answer.error());
  }
  out.success = !out.error;
  out.execution_id = std::move(execution_id);
  out.tool_use_id = std::move(tool_use_id);
  out.tool_name = std::move(tool_name);
  out.index = index;
  co_return out;
}

void emit_tool_execution_completed(AppContext& app, const models::InteractionEvent& event) {
  try {
    app.emit("tool-execution-completed", event.to_json());
  } catch (const std::exception& e) {
    LOG_ERROR(T, "Failed to emit tool completed event: {}", e.what());
  }
}

std::string get_workspace_type(std::string_view desk_id) {
  auto conn = db::open_app_database();
  if (!conn) return "Personal";
  auto st = conn->prepare("SELECT category FROM desks WHERE id = ?1");
  if (!st) return "Personal";
  st->bind_all(std::string(desk_id));
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return "Personal";
  return st->column_text(0);
}

std::pair<std::string, std::string> split_tool_name(std::string_view tool_name) {
  auto cut = tool_name.find('_');
  if (cut == std::string_view::npos) return {"unknown", std::string(tool_name)};
  return {std::string(tool_name.substr(0, cut)), std::string(tool_name.substr(cut + 1))};
}

const char* tool_error_category(const std::optional<std::string>& error) {
  if (!error) return "unknown";
  const std::string& e = *error;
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
  if (success) {
    props["execution_time_ms"] = execution_time_ms;
    props["workspace_type"] = std::string(workspace_type);
    return {"tool_executed", std::move(props)};
  }
  props["error_category"] = tool_error_category(error);
  return {"tool_execution_failed", std::move(props)};
}

void track_tool_execution(std::string_view desk_id, std::string_view tool_name, bool success,
                          const std::optional<std::string>& error, uint64_t execution_time_ms) {
  auto [name, props] =
      tool_analytics_event(tool_name, success, error, execution_time_ms, get_workspace_type(desk_id));
  analytics::send_analytics_event(std::move(name), std::move(props));
}

Task<ToolRoundResult> execute_tools_parallel(std::vector<models::ToolCall> tool_calls, std::string desk_id,
                                             std::shared_ptr<mcp::MCPRegistry> registry, AppHandle app,
                                             int64_t conversation_id, CancellationToken cancel,
                                             ToolRunner run_tool) {
  if (!run_tool) run_tool = execute_tool_call;
  LOG_INFO(T, "⚡ Starting parallel execution of {} tools for desk: {}", tool_calls.size(), desk_id);
  if (tool_calls.empty()) co_return std::vector<models::ToolResult>{};
  auto records = models::tool_calls_to_results(std::move(tool_calls));
  for (const auto& r : records) {
    try {
      app->emit("tool-execution-started", models::InteractionEvent::tool_execution_started(r, conversation_id).to_json());
    } catch (const std::exception& e) {
      LOG_ERROR(T, "Failed to emit tool started event: {}", e.what());
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<RoundInbox>(ex);
  CancellationToken abort;
  // Whether a record has its outcome: an execution time of 0 ms is a valid outcome, not a mark.
  std::vector<bool> finished(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    asio::co_spawn(ex,
                   run_tool(r.tool_name, r.tool_use_id, desk_id, r.id, r.parameters, registry, i, abort),
                   [inbox, i](std::exception_ptr e, ToolCallOutcome outcome) {
                     if (e) inbox->push({i, exception_text(e)});
                     else inbox->push({i, std::move(outcome)});
                   });
  }

  const size_t total = records.size();
  size_t done = 0;
  size_t ended = 0;
  bool watching = true;
  size_t watch_id = cancel.on_cancel([inbox] { inbox->notify(); });
  auto stop_watching = [&] {
    if (watching) cancel.remove(watch_id);
    watching = false;
  };

  while (ended < total) {
    if (watching && cancel.is_cancelled()) {
      stop_watching();
      LOG_INFO(T, "🛑 Tool execution cancelled by user, aborting all tasks");
      abort.cancel();
      for (size_t i = 0; i < records.size(); ++i) {
        if (finished[i]) continue;
        models::stamp_tool_completion(records[i], false, std::nullopt, std::string(kCancelledByUser));
        finished[i] = true;
        emit_completed(*app, conversation_id, records[i], false, records[i].execution_time_ms);
      }
      co_return std::unexpected(ToolRoundFailure{kToolRoundCancelled, std::move(records)});
    }
    auto next = inbox->pop();
    if (!next) {
      co_await inbox->wait();
      continue;
    }
    ++ended;
    if (auto* failure = std::get_if<std::string>(&next->end)) {
      // A task that died without an outcome still ends its call, as a failure the page is told of.
      LOG_ERROR(T, "❌ Tool execution task failed: {}", *failure);
      auto& r = records[next->index];
      std::string text = "Tool execution task failed: " + *failure;
      models::stamp_tool_completion(r, false, std::nullopt, text);
      finished[next->index] = true;
      emit_completed(*app, conversation_id, r, false, r.execution_time_ms);
      track_tool_execution(desk_id, r.tool_name, false, r.error, r.execution_time_ms);
    } else {
      auto& outcome = std::get<ToolCallOutcome>(next->end);
      const models::ToolResult* record = nullptr;
      if (outcome.index < records.size()) {
        auto& r = records[outcome.index];
        models::stamp_tool_completion(r, outcome.success, outcome.result, outcome.error);
        finished[outcome.index] = true;
        record = &r;
      }
      models::ToolExecutionCompleted completed{
          conversation_id, outcome.execution_id, outcome.tool_use_id,
          outcome.tool_name, outcome.success,
          record ? record->result : std::nullopt, record ? record->error : std::nullopt,
          outcome.execution_time_ms, timetext::unix_millis_unsigned()};
      emit_tool_execution_completed(*app, models::InteractionEvent{std::move(completed)});
      track_tool_execution(desk_id, outcome.tool_name, outcome.success, record ? record->error : std::nullopt,
                           outcome.execution_time_ms);
    }
    ++done;
    LOG_DEBUG(T, "🏁 Tool execution progress: {}/{} completed", done, total);
  }
  stop_watching();
  LOG_INFO(T, "✅ All {} tools completed execution", total);
  co_return std::move(records);
}

}  // namespace quillora::interaction
