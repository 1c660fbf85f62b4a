/*
 * Drives one user turn through repeated model calls. The message list starts as the history plus
 * the new user turn, is offered to the model in each round, and grows by an assistant turn and a
 * results turn after each round of tools. What the user sees or what is stored goes through the
 * chain's TurnRecord, step by step as the round produces it. Failures leave as a TurnFailure,
 * which pairs the error with the type told to the page, and the caller records those that are not
 * the user's stop. A run that does not fail ends in a summary built from the per-round records.
 */
#include "interaction/chain.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "chat/desks.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "mcp/registry.hpp"

namespace quillora::interaction {

namespace {
struct RoundRecord {
  std::vector<models::ToolResult> tool_results;
  // Set just for the round whose answer asked for no tools. A chain that ends at the round limit
  // has no such round.
  bool is_final = false;
};

// Stops at the first bad call. The ID ties a result block back to its call, and the name selects
// the tool to run, so neither may be empty.
Result<void> check_tool_calls(const std::vector<models::ToolCall>& calls) {
  for (const auto& c : calls) {
    if (c.id.empty()) return fail("Invalid tool calls: Tool call missing ID");
    if (c.name.empty()) return fail("Invalid tool calls: Tool call missing name");
  }
  return {};
}

models::InteractionSummary summarize(const InteractionChain& chain, const std::vector<RoundRecord>& rounds,
                                     uint32_t total_tools) {
  models::InteractionSummary s;
  s.conversation_id = chain.conversation_id;
  s.total_rounds = chain.current_round;
  s.total_tools_executed = total_tools;
  // The last round decides: two tool rounds and then a plain answer give true, while fifteen tool
  // rounds give false.
  s.conversation_complete = rounds.empty() || rounds.back().is_final;
  for (const auto& round : rounds)
    for (const auto& r : round.tool_results) s.tool_summary.push_back(models::ToolExecutionSummary::from_result(r));
  return s;
}

// The model client's failure with its kind (the user's stop is `cancelled`) and the type the page
// is told. This is the one place the engine receives the client's errors: the provider's refusal
// of the request is an API error; a transport failure, a time-out or an answer that cannot be read
// is of no known type, whatever its text says.
TurnFailure model_failure(Error error) {
  using ErrorType = models::InteractionErrorType;
  // The type is chosen before the return moves the error away. A user's stop also gets Unknown
  // here; it is recognised later by its kind, not by this type.
  auto type = error.is(ErrorKind::refused) ? ErrorType::ApiError : ErrorType::Unknown;
  return {std::move(error), type};
}

// The assistant turn of an answer with tool calls and the user turn of the round's results.
void append_tool_turns(std::vector<Json>& messages, const llm::LLMResponse& answer,
                       const std::vector<models::ToolResult>& records) {
  Json assistant = Json::object();
  assistant["role"] = "assistant";
  assistant["content"] = llm::assistant_content(answer.content, answer.tool_calls);
  // The calls go in ahead of their results, because each result block refers to a call by its ID.
  messages.push_back(std::move(assistant));
  std::vector<llm::ToolResultBlock> blocks;
  blocks.reserve(records.size());
  // Failed calls are included with their error, so the model learns of the failure and can react
  // in the next round.
  for (const auto& r : records) blocks.push_back({r.tool_use_id, r.error, r.result});
  Json results = Json::object();
  results["role"] = "user";
  // All results share one user message: three calls give one message with three blocks.
  results["content"] = format_tool_result(blocks);
  messages.push_back(std::move(results));
}

std::unexpected<TurnFailure> failure(std::string text, models::InteractionErrorType type) {
  return std::unexpected(TurnFailure{Error{std::move(text)}, type});
}
}  // namespace

// The search is case-sensitive and "API" is tested first, so "API tool error" is an ApiError, and
// "Tool failed" is Unknown.
models::InteractionErrorType classify_interaction_error(std::string_view error) {
  if (error.find("API") != std::string_view::npos) return models::InteractionErrorType::ApiError;
  if (error.find("tool") != std::string_view::npos) return models::InteractionErrorType::ToolError;
  return models::InteractionErrorType::Unknown;
}

InteractionChain InteractionChain::create(AppHandle app, llm::LLMProvider provider, std::string api_key,
                                          std::string desk_id, int64_t conversation_id, CancellationToken cancel) {
  return with_client(std::move(app), llm::make_client(provider, std::move(api_key)), std::move(desk_id),
                     conversation_id, std::move(cancel));
}

InteractionChain InteractionChain::with_client(AppHandle app, std::unique_ptr<llm::LLMClient> client,
                                               std::string desk_id, int64_t conversation_id,
                                               CancellationToken cancel) {
  // The record is built while app still holds its handle; the initialiser below moves app into the
  // chain.
  TurnRecord record(app, conversation_id);
  // The fields left out keep their defaults: the round count starts at 0, and an empty run_tool
  // makes the tool round use execute_tool_call.
  return InteractionChain{.app = std::move(app),
                          .conversation_id = conversation_id,
                          .desk_id = std::move(desk_id),
                          .client = std::move(client),
                          .cancel = std::move(cancel),
                          .record = std::move(record)};
}

Json build_user_turn(const std::string& user_text, const std::vector<Json>& blocks) {
  Json turn = Json::object();
  turn["role"] = "user";
  if (blocks.empty()) {
    turn["content"] = user_text;
    return turn;
  }
  // Two attachment blocks give an array of three entries, with the text first.
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", user_text}});
  for (const auto& b : blocks) content.push_back(b);
  turn["content"] = std::move(content);
  return turn;
}

std::vector<Json> format_tool_result(const std::vector<llm::ToolResultBlock>& results) {
  std::vector<Json> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(r.to_block());
  return out;
}

// The chain is held by reference across every wait, so the caller must keep it alive until the
// coroutine ends; the other arguments are held by value. On failure chain.current_round still
// names the round that failed, which the caller uses when it records the error.
Task<TurnOutcome> run_interaction_chain(InteractionChain& chain, std::string user_text, std::vector<Json> history,
                                        std::vector<Json> blocks, std::shared_ptr<mcp::MCPRegistry> registry) {
  using ErrorType = models::InteractionErrorType;
  TurnRecord& record = chain.record;
  LOG_DEBUG(kInteractionTarget, "Starting interaction chain for desk: {} with {} images", chain.desk_id, blocks.size());
  std::vector<Json> messages = std::move(history);
  messages.push_back(build_user_turn(user_text, blocks));

  // Fetched once before the loop, so every round offers the model the same tools.
  auto desk_tools = co_await registry->get_routed_desk_tools(chain.desk_id);
  std::vector<llm::ToolSpec> tool_specs;
  tool_specs.reserve(desk_tools.size());
  for (const auto& t : desk_tools) tool_specs.push_back({t.namespaced_name, t.tool.description, t.tool.input_schema});

  auto desk = chat::get_desk_by_id(chain.desk_id);
  // A lookup that failed and a desk that does not exist are told apart: the first is the result's
  // error, the second an empty value. Both end the turn with the round count still 0.
  if (!desk) co_return failure("Failed to get desk: " + desk.error(), ErrorType::Unknown);
  if (!*desk) co_return failure("Desk not found: " + chain.desk_id, ErrorType::Unknown);
  std::optional<std::string> system_prompt = (*desk)->system_prompt;
  record.set_workspace_type((*desk)->category);

  uint32_t total_tools_executed = 0;
  std::vector<RoundRecord> rounds;
  while (true) {
    // Counted up before the call, so the first round is 1 and a failure in the third call leaves 3
    // in the chain.
    const uint32_t round = ++chain.current_round;
    LOG_DEBUG(kInteractionTarget, "Starting interaction round {}", round);
    // The messages are not moved into the request, since the next round extends this same list.
    llm::LLMRequest request{.messages = messages, .system_prompt = system_prompt, .tools = tool_specs, .cancel = chain.cancel};
    auto answer = co_await chain.client->send_message(std::move(request));
    if (!answer) {
      LOG_ERROR(kInteractionTarget, "❌ LLM API call failed in round {}: {}", round, answer.error().text);
      auto failed = model_failure(std::move(answer.error()));
      // Just the user's stop is recorded here; other failures are left for the caller to record.
      if (failed.error.is(ErrorKind::cancelled)) record.stopped_waiting_for_model(round);
      co_return std::unexpected(std::move(failed));
    }
    // The turn reads the answer's text, thoughts and calls alone: the provider's parsed answer goes
    // at once, so that a long answer is held once.
    answer->raw_response = nullptr;
    // The absence of calls alone makes an answer final, whatever its text says.
    const bool has_tools = !answer->tool_calls.empty();
    record.content_received(round, *answer, !has_tools);

    if (!has_tools) {
      // This has to come before the content is moved into the message list below.
      QT_CO_TRY_VOID(record.final_answer(round, *answer));
      if (answer->thoughts) record.thoughts_received(round, *answer->thoughts);
      messages.push_back(Json{{"role", "assistant"}, {"content", std::move(answer->content)}});
      rounds.push_back({{}, true});
      LOG_DEBUG(kInteractionTarget, "Interaction chain complete after {} rounds", round);
      break;
    }

    if (answer->thoughts) record.thoughts_received(round, *answer->thoughts);
    // The answer is stored as it arrives, before its tools run: a reload while they run shows it,
    // and it survives the program's end during them.
    QT_CO_TRY_VOID(record.tool_answer(round, *answer));
    // An answer with an invalid call is kept; none of its calls runs.
    if (auto valid = check_tool_calls(answer->tool_calls); !valid)
      co_return failure(std::move(valid.error()), ErrorType::ToolError);
    // A tool that fails still comes back as a record, and the chain goes on; an error here means
    // that the round as a whole was stopped.
    auto tools = co_await execute_tools_parallel(answer->tool_calls, chain.desk_id, registry, record, chain.cancel,
                                                 chain.run_tool);
    if (!tools) {
      if (tools.error().error.is(ErrorKind::cancelled)) {
        LOG_DEBUG(kInteractionTarget, "Tool execution cancelled in round {}", round);
        // The records hold the calls that had finished as well as those stamped as cancelled, so
        // results that arrived before the stop are passed on too.
        record.stopped_during_tools(round, tools.error().records);
      } else {
        LOG_ERROR(kInteractionTarget, "❌ Tool execution failed in round {}: {}", round, tools.error().error.text);
      }
      // A stop carries ToolError as well, but the caller checks the error's kind first and does
      // not use the type then.
      co_return std::unexpected(TurnFailure{std::move(tools.error().error), ErrorType::ToolError});
    }
    // Failed calls count too: three records with one error add 3. Successes are counted separately
    // after the loop.
    total_tools_executed += static_cast<uint32_t>(tools->size());
    QT_CO_TRY_VOID(record.tool_items(round, *tools));
    // The message turns are built from the results before the next line moves them into the round
    // record.
    append_tool_turns(messages, *answer, *tools);
    rounds.push_back({std::move(*tools), false});

    // Checked after the tools have run, so the last round's results are stored and summarised, but
    // no further model call reads them.
    if (round >= kMaxRounds) {
      LOG_WARN(kInteractionTarget, "⚠️ Interaction chain terminated after 15 rounds to prevent infinite loops");
      break;
    }
  }

  // Reached after a final answer and at the round limit alike, so running out of rounds is a
  // normal return whose summary says the conversation is not complete.
  auto summary = summarize(chain, rounds, total_tools_executed);
  record.complete(summary);
  uint64_t succeeded = 0;
  for (const auto& t : summary.tool_summary)
    if (t.status == models::ToolExecutionStatus::Success) ++succeeded;
  logging::log_interaction_complete(chain.current_round, total_tools_executed, succeeded);
  co_return summary;
}

}  // namespace quillora::interaction
