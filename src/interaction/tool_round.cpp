#include "interaction/tool_round.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <variant>

#include "logging/log.hpp"
#include "mcp/registry.hpp"
#include "runtime/set_once.hpp"
#include "runtime/time_text.hpp"

namespace quillora::interaction {

namespace {
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// What wakes the round: the end of one task (its outcome, or the text of the exception it died of),
// or the cancellation receiver's change, which the round then reads itself.
struct RoundWake {
  size_t index = 0;
  std::variant<std::monostate, ToolCallOutcome, std::string> end;
};
using RoundWakes = Handoff<RoundWake>;

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs one call and hands its end to the round. A spawned coroutine that never suspended has its
// end posted (so that it never completes inside the spawn), which wakes another thread for
// nothing; the dispatch at the start goes on at once on the round's thread but counts as a
// suspension. So a call that does not wait (it fails early, or its tool answers at once) runs
// straight through while the round starts it, and the round then takes its end without waiting.
// Ends handed over after the round is over stay unread.
Task<void> report_end(Task<ToolCallOutcome> call, std::shared_ptr<RoundWakes> round, size_t index) {
  co_await asio::dispatch(asio::use_awaitable);
  RoundWake end{index, std::monostate{}};
  try {
    end.end = co_await std::move(call);
  } catch (...) {
    end.end = exception_text(std::current_exception());
  }
  round->send(std::move(end));
}

models::ToolExecutionCompleted completion_of(int64_t conversation_id, const models::ToolResult& r) {
  return {conversation_id, r.id,     r.tool_use_id,       r.tool_name,
          r.status == models::ToolExecutionStatus::Success,    r.result, r.error, r.execution_time_ms,
          timetext::unix_millis_unsigned()};
}
}  // namespace

Task<ToolCallOutcome> execute_tool_call(std::string tool_name, std::string tool_use_id, std::string desk_id,
                                        std::string execution_id, Json parameters,
                                        std::shared_ptr<mcp::MCPRegistry> registry, size_t index,
                                        std::optional<CancellationToken> abort) {
  const auto start = std::chrono::steady_clock::now();
  LOG_INFO(kToolTarget, "🔨 Executing tool: {} (id: {})", tool_name, tool_use_id);
  auto answer = co_await registry->call_tool(desk_id, tool_name, std::move(parameters), std::move(abort));
  ToolCallOutcome out;
  out.execution_time_ms = elapsed_ms(start);
  if (answer) {
    LOG_INFO(kToolTarget, "✅ Tool {} completed in {}ms", tool_name, out.execution_time_ms);
    out.result = std::move(*answer);
  } else {
    LOG_ERROR(kToolTarget, "❌ Tool {} failed: {}", tool_name, answer.error().text);
    out.error = std::move(answer.error().text);
  }
  out.success = !out.error;
  out.execution_id = std::move(execution_id);
  out.tool_use_id = std::move(tool_use_id);
  out.tool_name = std::move(tool_name);
  out.index = index;
  co_return out;
}

Task<ToolRoundResult> execute_tools_parallel(std::vector<models::ToolCall> tool_calls, std::string desk_id,
                                             std::shared_ptr<mcp::MCPRegistry> registry, TurnRecord& record,
                                             CancellationToken cancel, ToolRunner run_tool) {
  if (!run_tool) run_tool = execute_tool_call;
  LOG_INFO(kToolTarget, "⚡ Starting parallel execution of {} tools for desk: {}", tool_calls.size(), desk_id);
  if (tool_calls.empty()) co_return std::vector<models::ToolResult>{};
  auto records = models::tool_calls_to_results(std::move(tool_calls));
  for (const auto& r : records) record.tool_started(r);

  auto ex = co_await asio::this_coro::executor;
  auto wakes = std::make_shared<RoundWakes>();
  CancellationToken abort;
  // Whether a record has its outcome: an execution time of 0 ms is a valid outcome, not a mark.
  std::vector<bool> finished(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    asio::co_spawn(ex, report_end(run_tool(r.tool_name, r.tool_use_id, desk_id, r.id, r.parameters, registry, i, abort),
                                  wakes, i),
                   asio::detached);
  }

  const size_t total = records.size();
  const int64_t conversation_id = record.conversation_id();
  size_t done = 0;
  bool watching = true;
  size_t watch_id = cancel.on_cancel([wakes] { wakes->send(RoundWake{0, std::monostate{}}); });
  auto stop_watching = [&] {
    if (watching) cancel.remove(watch_id);
    watching = false;
  };

  while (done < total) {
    std::optional<RoundWake> next;
    if (!cancel.is_cancelled()) next = co_await wakes->receive();
    // The user's stop (or a cancel of this coroutine itself, which the program never asks for):
    // every task is aborted and every call still running is stamped as cancelled.
    if (!next) {
      stop_watching();
      LOG_INFO(kToolTarget, "🛑 Tool execution cancelled by user, aborting all tasks");
      abort.cancel();
      for (size_t i = 0; i < records.size(); ++i) {
        if (finished[i]) continue;
        models::stamp_tool_completion(records[i], false, std::nullopt, std::string(kCancelledByUser));
        finished[i] = true;
        record.tool_completed(completion_of(conversation_id, records[i]), false);
      }
      co_return std::unexpected(
          ToolRoundFailure{Error{ErrorKind::cancelled, kToolRoundCancelled}, std::move(records)});
    }
    if (std::holds_alternative<std::monostate>(next->end)) continue;  // the change, read above
    if (auto* failure = std::get_if<std::string>(&next->end)) {
      // A task that died without an outcome still ends its call, as a failure the page is told of.
      LOG_ERROR(kToolTarget, "❌ Tool execution task failed: {}", *failure);
      auto& r = records[next->index];
      models::stamp_tool_completion(r, false, std::nullopt, "Tool execution task failed: " + *failure);
      finished[next->index] = true;
      record.tool_completed(completion_of(conversation_id, r), true);
    } else {
      auto& outcome = std::get<ToolCallOutcome>(next->end);
      const models::ToolResult* stamped = nullptr;
      if (outcome.index < records.size()) {
        auto& r = records[outcome.index];
        models::stamp_tool_completion(r, outcome.success, outcome.result, outcome.error);
        finished[outcome.index] = true;
        stamped = &r;
      }
      record.tool_completed({conversation_id, outcome.execution_id, outcome.tool_use_id, outcome.tool_name,
                             outcome.success, stamped ? stamped->result : std::nullopt,
                             stamped ? stamped->error : std::nullopt, outcome.execution_time_ms,
                             timetext::unix_millis_unsigned()},
                            true);
    }
    ++done;
    LOG_DEBUG(kToolTarget, "🏁 Tool execution progress: {}/{} completed", done, total);
  }
  stop_watching();
  LOG_INFO(kToolTarget, "✅ All {} tools completed execution", total);
  co_return std::move(records);
}

}  // namespace quillora::interaction
