#include "interaction/chain.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "chat/desks.hpp"
#include "chat/message_items.hpp"
#include "db/database.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "mcp/registry.hpp"
#include "runtime/time_text.hpp"

namespace quillora::interaction {

namespace {
constexpr const char* T = kInteractionTarget;

void emit_logged(AppContext& app, const models::InteractionEvent& event, const char* what) {
  try {
    app.emit(event.type(), event.to_json());
  } catch (const std::exception& e) {
    LOG_ERROR(T, "Failed to emit {} event: {}", what, e.what());
  }
}

chat::ChatMessageItem base_item(const InteractionChain& chain, std::string item_id, std::string type) {
  chat::ChatMessageItem item;
  item.item_id = std::move(item_id);
  item.conversation_id = chain.conversation_id;
  item.item_type = std::move(type);
  item.round_number = chain.current_round;
  item.created_at = timetext::rfc3339_utc_fraction();
  return item;
}

// Numbers the item on a fresh connection and saves it. An open failure gives the database's own
// text; a save failure the caller's prefix before it.
Status store_item(InteractionChain& chain, chat::ChatMessageItem item, std::string_view save_failure) {
  QT_TRY(auto conn, db::open_app_database());
  item.sequence = chat::get_next_sequence(conn, chain.conversation_id);
  if (auto saved = chat::save_chat_message_item(*chain.app, item); !saved)
    return fail(fmt::format("{}: {}", save_failure, saved.error()));
  return {};
}

chat::ChatMessageItem answer_item(const InteractionChain& chain, const llm::LLMResponse& answer) {
  auto item = base_item(chain, fmt::format("assistant_{}_{}", timetext::unique_millis(), chain.current_round),
                        "assistant");
  item.content = answer.content;
  item.thoughts = answer.thoughts;
  return item;
}

chat::ChatMessageItem tool_item(const InteractionChain& chain, const models::ToolResult& r) {
  auto item = base_item(chain, "tool_exec_" + r.id, "tool_execution");
  item.tool_name = r.tool_name;
  item.tool_use_id = r.tool_use_id;
  item.execution_id = r.id;
  item.parameters = sorted_json_text(r.parameters);
  if (r.status == models::ToolExecutionStatus::Error) {
    item.error = r.error;
  } else if (r.result) {
    item.result = sorted_json_text(*r.result);
  }
  item.execution_time_ms = static_cast<int64_t>(r.execution_time_ms);
  return item;
}

struct RoundRecord {
  std::vector<models::ToolResult> tool_results;
  bool is_final = false;
};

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
  s.conversation_complete = rounds.empty() || rounds.back().is_final;
  for (const auto& round : rounds)
    for (const auto& r : round.tool_results) s.tool_summary.push_back(models::ToolExecutionSummary::from_result(r));
  return s;
}

// The cancellation of a tool round: the system item and "interaction-cancelled". Nothing here can
// fail the run; a failed store is skipped.
void record_tool_cancellation(InteractionChain& chain, const std::vector<models::ToolResult>& records) {
  LOG_DEBUG(T, "Tool execution cancelled in round {}", chain.current_round);
  uint32_t cancelled = count_cancelled_tool_results(records);
  auto item = base_item(chain, fmt::format("cancel_{}", timetext::unique_millis()), "system");
  item.content = "User cancelled interaction";
  (void)store_item(chain, std::move(item), "");
  try {
    models::InteractionEvent e{models::InteractionCancelled{chain.conversation_id, chain.current_round, cancelled}};
    chain.app->emit(e.type(), e.to_json());
  } catch (...) {
  }
}
}  // namespace

InteractionChain InteractionChain::create(AppHandle app, llm::LLMProvider provider, std::string api_key,
                                          std::string desk_id, int64_t conversation_id, CancellationToken cancel) {
  return with_client(std::move(app), llm::make_client(provider, std::move(api_key)), std::move(desk_id),
                     conversation_id, std::move(cancel));
}

InteractionChain InteractionChain::with_client(AppHandle app, std::unique_ptr<llm::LLMClient> client,
                                               std::string desk_id, int64_t conversation_id,
                                               CancellationToken cancel) {
  InteractionChain c;
  c.app = std::move(app);
  c.conversation_id = conversation_id;
  c.desk_id = std::move(desk_id);
  c.client = std::move(client);
  c.cancel = std::move(cancel);
  return c;
}

Json build_user_turn(const std::string& user_text, const std::vector<Json>& blocks) {
  Json turn = Json::object();
  turn["role"] = "user";
  if (blocks.empty()) {
    turn["content"] = user_text;
    return turn;
  }
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", user_text}});
  for (const auto& b : blocks) content.push_back(b);
  turn["content"] = std::move(content);
  return turn;
}

std::vector<llm::ToolSpec> unique_tool_specs(const std::vector<mcp::NamespacedTool>& tools,
                                             const std::map<std::string, std::string>& routes) {
  // The chosen tool of each name: the routed server's, else the first offered.
  std::map<std::string, const mcp::NamespacedTool*> chosen;
  for (const auto& t : tools) {
    auto [it, first] = chosen.emplace(t.namespaced_name, &t);
    if (first) continue;
    auto route = routes.find(t.namespaced_name);
    if (route != routes.end() && route->second == t.server_id && it->second->server_id != route->second)
      it->second = &t;
  }
  std::vector<llm::ToolSpec> specs;
  std::set<std::string> written;
  for (const auto& t : tools) {
    if (!written.insert(t.namespaced_name).second) continue;
    const auto* pick = chosen.at(t.namespaced_name);
    specs.push_back({pick->namespaced_name, pick->tool.description, pick->tool.input_schema});
  }
  return specs;
}

std::vector<Json> format_tool_result(const std::vector<llm::ToolResultBlock>& results) {
  std::vector<Json> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(r.to_block());
  return out;
}

uint32_t count_cancelled_tool_results(const std::vector<models::ToolResult>& records) {
  uint32_t n = 0;
  for (const auto& r : records)
    if (r.error && *r.error == kCancelledByUser) ++n;
  return n;
}

Task<Result<models::InteractionSummary>> run_interaction_chain(InteractionChain& chain, std::string user_text,
                                                              std::vector<Json> history, std::vector<Json> blocks,
                                                              std::shared_ptr<mcp::MCPRegistry> registry) {
  LOG_DEBUG(T, "Starting interaction chain for desk: {} with {} images", chain.desk_id, blocks.size());
  std::vector<Json> messages = std::move(history);
  messages.push_back(build_user_turn(user_text, blocks));

  auto desk_tools = co_await registry->get_desk_tools(chain.desk_id);
  std::vector<llm::ToolSpec> tool_specs;
  if (!desk_tools.empty()) {
    std::map<std::string, std::string> routes;
    {
      auto lock = co_await registry->tool_index->lock.read();
      if (auto d = registry->tool_index->map.find(chain.desk_id); d != registry->tool_index->map.end())
        routes = d->second;
    }
    tool_specs = unique_tool_specs(desk_tools, routes);
  }

  auto desk = chat::get_desk_by_id(chain.desk_id);
  if (!desk) co_return fail("Failed to get desk: " + desk.error());
  if (!*desk) co_return fail("Desk not found: " + chain.desk_id);
  std::optional<std::string> system_prompt = (*desk)->system_prompt;

  uint32_t total_tools_executed = 0;
  std::vector<RoundRecord> rounds;
  while (true) {
    chain.current_round += 1;
    LOG_DEBUG(T, "Starting interaction round {}", chain.current_round);
    llm::LLMRequest request{.messages = messages, .system_prompt = system_prompt, .tools = tool_specs, .cancel = chain.cancel};
    auto answer = co_await chain.client->send_message(std::move(request));
    if (!answer) {
      LOG_ERROR(T, "❌ LLM API call failed in round {}: {}", chain.current_round, answer.error().text);
      co_return fail(std::move(answer.error().text));
    }
    const bool has_tools = !answer->tool_calls.empty();
    emit_logged(*chain.app,
                {models::LlmContentReceived{chain.conversation_id, answer->content, chain.current_round, !has_tools,
                                            answer->thoughts}},
                "LLM content");
    if (!has_tools) {
      if (auto s = store_item(chain, answer_item(chain, *answer), "Failed to save assistant message"); !s)
        co_return fail(std::move(s.error()));
    }
    if (answer->thoughts)
      emit_logged(*chain.app,
                  {models::LlmThoughtsReceived{chain.conversation_id, *answer->thoughts, chain.current_round}},
                  "LLM thoughts");

    RoundRecord round;
    round.is_final = !has_tools;
    if (has_tools) {
      if (auto s = store_item(chain, answer_item(chain, *answer), "Failed to save assistant message with tools"); !s)
        co_return fail(std::move(s.error()));
      if (auto valid = check_tool_calls(answer->tool_calls); !valid) co_return fail(std::move(valid.error()));

      auto tools = co_await execute_tools_parallel(answer->tool_calls, chain.desk_id, registry, chain.app,
                                                   chain.conversation_id, chain.cancel, chain.run_tool);
      if (!tools) {
        if (tools.error().error == kToolRoundCancelled) {
          record_tool_cancellation(chain, tools.error().records);
          co_return fail(std::move(tools.error().error));
        }
        LOG_ERROR(T, "❌ Tool execution failed in round {}: {}", chain.current_round, tools.error().error);
        co_return fail(std::move(tools.error().error));
      }
      round.tool_results = std::move(*tools);
      total_tools_executed += static_cast<uint32_t>(round.tool_results.size());
      for (const auto& r : round.tool_results)
        if (auto s = store_item(chain, tool_item(chain, r), "Failed to save tool execution"); !s)
          co_return fail(std::move(s.error()));

      Json assistant = Json::object();
      assistant["role"] = "assistant";
      assistant["content"] = llm::assistant_content(answer->content, answer->tool_calls);
      messages.push_back(std::move(assistant));
      std::vector<llm::ToolResultBlock> blocks_of_results;
      blocks_of_results.reserve(round.tool_results.size());
      for (const auto& r : round.tool_results) blocks_of_results.push_back({r.tool_use_id, r.error, r.result});
      Json results = Json::object();
      results["role"] = "user";
      results["content"] = format_tool_result(blocks_of_results);
      messages.push_back(std::move(results));
    } else {
      Json assistant = Json::object();
      assistant["role"] = "assistant";
      assistant["content"] = answer->content;
      messages.push_back(std::move(assistant));
    }
    rounds.push_back(std::move(round));

    if (!has_tools) {
      LOG_DEBUG(T, "Interaction chain complete after {} rounds", chain.current_round);
      break;
    }
    if (chain.current_round >= kMaxRounds) {
      LOG_WARN(T, "⚠️ Interaction chain terminated after 15 rounds to prevent infinite loops");
      break;
    }
  }

  auto summary = summarize(chain, rounds, total_tools_executed);
  emit_logged(*chain.app, {models::InteractionComplete{summary}}, "interaction complete");
  uint64_t succeeded = 0;
  for (const auto& t : summary.tool_summary)
    if (t.status == models::ToolExecutionStatus::Success) ++succeeded;
  logging::log_interaction_complete(chain.current_round, total_tools_executed, succeeded);
  co_return summary;
}

}  // namespace quillora::interaction
