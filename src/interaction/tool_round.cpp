#include "interaction/tool_round.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <variant>

#include "logging/log.hpp"
#include "mcp/registry.hpp"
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
// Every task and the change each send once, so a buffer of one more than the tasks never fills and
// no sender ever waits; ends that arrive after the round is over stay unread.
using RoundWakes = asio::experimental::concurrent_channel<void(boost::system::error_code, RoundWake)>;

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The round's side of its tasks: their ends, and for each task whether the round is still starting
// it, i.e. whether a task that ends now has run straight through on the round's own thread.
struct RoundEnds {
  RoundEnds(const asio::any_io_executor& ex, size_t tasks) : wakes(ex, tasks + 1), starting(tasks) {}
  RoundWakes wakes;
  std::vector<std::atomic<bool>> starting;
};

// Runs one call and sends its end to the round from the task itself. A call that does not wait
// (it fails early, or its tool answers at once) has its end in the round's buffer before the round
// first looks, and the round goes on without a hand-over to another thread. Such a task would then
// end with a post of its own, which wakes another thread for nothing; it ends instead as a
// continuation on the round's thread, once the round's own handler has returned.
Task<void> report_end(Task<ToolCallOutcome> call, std::shared_ptr<RoundEnds> round, size_t index) {
  RoundWake end{index, std::monostate{}};
  try {
    end.end = co_await std::move(call);
  } catch (...) {
    end.end = exception_text(std::current_exception());
  }
  const bool straight_through = round->starting[index].load();
  round->wakes.try_send(boost::system::error_code{}, std::move(end));
  if (straight_through) co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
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
  auto ends = std::make_shared<RoundEnds>(ex, records.size());
  RoundWakes* wakes = &ends->wakes;
  CancellationToken abort;
  // Whether a record has its outcome: an execution time of 0 ms is a valid outcome, not a mark.
  std::vector<bool> finished(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    ends->starting[i] = true;
    asio::co_spawn(ex, report_end(run_tool(r.tool_name, r.tool_use_id, desk_id, r.id, r.parameters, registry, i, abort),
                                  ends, i),
                   asio::detached);
    ends->starting[i] = false;
  }

  const size_t total = records.size();
  const int64_t conversation_id = record.conversation_id();
  size_t done = 0;
  size_t ended = 0;
  bool watching = true;
  size_t watch_id = cancel.on_cancel(
      [ends] { ends->wakes.try_send(boost::system::error_code{}, RoundWake{0, std::monostate{}}); });
  auto stop_watching = [&] {
    if (watching) cancel.remove(watch_id);
    watching = false;
  };

  while (ended < total) {
    if (watching && cancel.is_cancelled()) {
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
    // An end that is there already (a call that finished before its first wait, on this thread) is
    // taken at once: waiting for it would hand the round to another thread for nothing.
    RoundWake next;
    if (!wakes->try_receive([&next](boost::system::error_code, RoundWake w) { next = std::move(w); }))
      next = co_await wakes->async_receive(asio::use_awaitable);
    if (std::holds_alternative<std::monostate>(next.end)) continue;  // the change, read above
    ++ended;
    if (auto* failure = std::get_if<std::string>(&next.end)) {
      // A task that died without an outcome still ends its call, as a failure the page is told of.
      LOG_ERROR(kToolTarget, "❌ Tool execution task failed: {}", *failure);
      auto& r = records[next.index];
      models::stamp_tool_completion(r, false, std::nullopt, "Tool execution task failed: " + *failure);
      finished[next.index] = true;
      record.tool_completed(completion_of(conversation_id, r), true);
    } else {
      auto& outcome = std::get<ToolCallOutcome>(next.end);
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
