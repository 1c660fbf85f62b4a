// Whole user turns through execute_llm_interaction: an Anthropic mock on loopback, real MCP servers
// from tests/peers, the stored items, the page events and the answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "account/auth_state.hpp"
#include "chat/message_items.hpp"
#include "commands/dispatcher.hpp"
#include "interaction/chain.hpp"
#include "interaction/interaction.hpp"
#include "interaction/tool_round.hpp"
#include "llm/api_keys.hpp"
#include "mcp/registry.hpp"
#include "mcp/mcp_support.hpp"
#include "support/log_capture.hpp"
#include "support/mock_server.hpp"
#include "support/model_mock.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"

namespace quillora::interaction {
namespace {

namespace qt = quillora::testing;
using namespace std::chrono_literals;

const std::string kDesk = "desk-e";
const std::set<std::string> kInteractionEvents = {
    "llm-content-received",  "llm-thoughts-received", "tool-execution-started", "tool-execution-completed",
    "interaction-complete", "interaction-error",     "interaction-cancelled"};

// Order-insensitive view of a JSON value, for comparing objects whose key order differs.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

std::string text_reply(const std::string& text) {
  Json a = Json::parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"m","stop_reason":"end_turn",
                          "usage":{"input_tokens":1,"output_tokens":1}})");
  a["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  return a.dump();
}

struct EngineCall {
  std::string id;
  std::string name;
  Json input;
};

std::string tool_reply(const std::string& text, const std::vector<EngineCall>& calls) {
  Json a = Json::parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"m","stop_reason":"tool_use",
                          "usage":{"input_tokens":1,"output_tokens":1}})");
  Json content = Json::array();
  if (!text.empty()) content.push_back(Json{{"type", "text"}, {"text", text}});
  for (const auto& c : calls) content.push_back(Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
  a["content"] = std::move(content);
  return a.dump();
}

// The analytics endpoint: keeps every posted event. While held, it answers none of them.
class EngineAnalyticsMock {
 public:
  EngineAnalyticsMock() {
    server_.server().Post("/api/v0/events", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock l(mutex_);
      events_.push_back(Json::parse(req.body));
      // Bounded, so that a test that fails before its release still ends.
      released_.wait_for(l, 60s, [this] { return !held_; });
      res.status = 200;
    });
    url_ = server_.start();
  }
  ~EngineAnalyticsMock() { release(); }
  const std::string& url() const { return url_; }
  void hold() {
    std::lock_guard l(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::optional<Json> wait_event(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard l(mutex_);
        for (const auto& e : events_)
          if (e["eventName"] == name) return e;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  qt::MockServer server_;
  std::string url_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<Json> events_;
};

class InteractionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLORA_ANTHROPIC_BASE_URL", model.url().c_str(), 1);
    setenv("QUILLORA_ANALYTICS_URL", analytics.url().c_str(), 1);
    qt::use_built_node_runtime();
    app.sign_in();
    ASSERT_TRUE(llm::set_llm_api_key(*app.app->states().get<account::AuthState>(), llm::LLMProvider::Anthropic,
                                     "sk-ant-api03-engineTESTkey000000"));
    qt::add_desk(kDesk, "WORK");
    auto c = qt::test_db();
    qt::run_sql(c, "UPDATE desks SET system_prompt = 'Be brief.' WHERE id = 'desk-e'");
    conversation = qt::add_conversation(kDesk);
    registry = app.app->states().get<mcp::MCPRegistry>();
    app.events->take();
  }
  void TearDown() override {
    model.release();
    qt::run_task(registry->disconnect_all());
    unsetenv("QUILLORA_ANTHROPIC_BASE_URL");
    unsetenv("QUILLORA_ANALYTICS_URL");
  }

  void connect(const std::string& server_id, mcp::MCPServerConfig config) {
    auto r = qt::run_task(registry->connect_server(kDesk, server_id, std::move(config), app.app));
    ASSERT_TRUE(r) << r.error();
  }
  void connect_everything() {
    connect("1", qt::node_config("everything", {qt::peer_package_main("server-everything"), "stdio"}));
  }

  Json args(const std::string& content, Json history = Json::array()) {
    return Json{{"content", content},
                {"fileResourceIds", Json::array()},
                {"conversationId", conversation},
                {"conversationHistory", std::move(history)},
                {"deskId", kDesk}};
  }
  std::future<Result<Json>> send(Json a) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto fut = promise->get_future();
    commands::Call c;
    c.command = "execute_llm_interaction";
    c.payload = std::move(a);
    c.app = app.app;
    c.respond = [promise](commands::Answer answer) { promise->set_value(std::move(answer).json()); };
    EXPECT_TRUE(commands::dispatch_command(c));
    return fut;
  }
  Result<Json> finish(std::future<Result<Json>>& f) {
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer");
    return f.get();
  }
  Result<Json> run(Json a) {
    auto f = send(std::move(a));
    return finish(f);
  }
  Result<Json> cancel() { return app.call("cancel_llm_interaction", Json{{"conversationId", conversation}}); }

  // The interaction events so far, in order (the records, with their "type").
  std::vector<Json> events() {
    std::lock_guard l(app.events->mutex);
    std::vector<Json> out;
    for (const auto& [name, payload] : app.events->events)
      if (kInteractionEvents.contains(name)) {
        EXPECT_EQ(payload["type"], name);
        out.push_back(payload);
      }
    return out;
  }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"]);
    return out;
  }
  bool wait_event_count(const std::string& type, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t seen = 0;
      for (const auto& e : events()) seen += e["type"] == type;
      if (seen >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::vector<chat::ChatMessageItem> items() {
    auto r = chat::load_chat_message_items(conversation);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<chat::ChatMessageItem>{};
  }
  std::vector<std::string> item_types() {
    std::vector<std::string> out;
    for (const auto& i : items()) out.push_back(i.item_type);
    return out;
  }

  qt::ModelMock model;
  EngineAnalyticsMock analytics;
  qt::TestApp app;
  int64_t conversation = 0;
  std::shared_ptr<mcp::MCPRegistry> registry;
};

TEST_F(InteractionEngineTest, OneRoundAnswerWithoutTools) {
  model.answer(text_reply("Hi there"));
  Json history = Json::parse(R"([{"role":"user","content":"[2025-01-01 10:00:00] - earlier"},
                                 {"role":"assistant","content":"before"}])");
  auto answer = run(args("hello", history));
  ASSERT_TRUE(answer) << answer.error();
  Json summary = Json::parse(R"({"conversationId":0,"totalRounds":1,"totalToolsExecuted":0,
                                 "conversationComplete":true,"toolSummary":[]})");
  summary["conversationId"] = conversation;
  EXPECT_EQ(answer->dump(), summary.dump());

  auto requests = model.bodies();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0];
  EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(body["system"], "Be brief.");
  EXPECT_FALSE(body.contains("tools")) << "a desk without servers sends no tools";
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(plain(body["messages"][0]), plain(history[0]));
  EXPECT_EQ(plain(body["messages"][1]), plain(history[1]));
  EXPECT_EQ(body["messages"][2]["role"], "user");
  EXPECT_TRUE(std::regex_match(body["messages"][2]["content"].get<std::string>(),
                               std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] - hello)")))
      << body["messages"][2]["content"];

  auto ev = events();
  ASSERT_EQ(event_types(), (std::vector<std::string>{"llm-content-received", "interaction-complete"}));
  EXPECT_EQ(ev[0].dump(), Json({{"type", "llm-content-received"},
                                {"conversationId", conversation},
                                {"content", "Hi there"},
                                {"interactionRound", 1},
                                {"isFinal", true},
                                {"thoughts", nullptr}})
                              .dump());
  EXPECT_EQ(ev[1]["totalRounds"], 1);
  EXPECT_EQ(ev[1]["conversationComplete"], true);

  auto stored = items();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].item_type, "user");
  EXPECT_EQ(stored[0].content, "hello") << "the user item holds the text as typed";
  EXPECT_FALSE(stored[0].round_number);
  EXPECT_FALSE(stored[0].file_resource_ids);
  EXPECT_TRUE(std::regex_match(stored[0].item_id, std::regex(R"(user_\d+_\d+)"))) << stored[0].item_id;
  EXPECT_EQ(stored[1].item_type, "assistant");
  EXPECT_EQ(stored[1].content, "Hi there");
  EXPECT_EQ(stored[1].round_number, 1);
  EXPECT_TRUE(std::regex_match(stored[1].item_id, std::regex(R"(assistant_\d+_1)"))) << stored[1].item_id;
}

TEST_F(InteractionEngineTest, TwoRoundsThroughARealServer) {
  connect_everything();
  model.answer(tool_reply("Checking.", {{"toolu_1", "echo", Json{{"message", "hi"}}}}));
  model.answer(text_reply("Done."));
  auto answer = run(args("say hi"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["totalRounds"], 2);
  EXPECT_EQ((*answer)["totalToolsExecuted"], 1);
  EXPECT_EQ((*answer)["conversationComplete"], true);
  ASSERT_EQ((*answer)["toolSummary"].size(), 1u);
  EXPECT_EQ((*answer)["toolSummary"][0]["toolName"], "echo");
  EXPECT_EQ((*answer)["toolSummary"][0]["status"], "success");

  ASSERT_EQ(event_types(), (std::vector<std::string>{"llm-content-received", "tool-execution-started",
                                                     "tool-execution-completed", "llm-content-received",
                                                     "interaction-complete"}));
  auto ev = events();
  EXPECT_EQ(ev[0]["isFinal"], false);
  EXPECT_EQ(ev[0]["content"], "Checking.");
  const Json& started = ev[1];
  EXPECT_EQ(started["toolUseId"], "toolu_1");
  EXPECT_EQ(started["toolName"], "echo");
  EXPECT_EQ(started["parameters"], Json({{"message", "hi"}}));
  const std::string exec_id = started["toolExecutionId"];
  EXPECT_TRUE(std::regex_match(exec_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const Json& completed = ev[2];
  EXPECT_EQ(completed["toolExecutionId"], exec_id);
  EXPECT_EQ(completed["success"], true);
  EXPECT_TRUE(completed["errorMessage"].is_null());
  const Json result = completed["resultData"];
  EXPECT_EQ(result["content"][0]["text"], "Echo: hi");
  EXPECT_EQ(ev[3]["interactionRound"], 2);
  EXPECT_EQ(ev[3]["isFinal"], true);

  auto requests = model.bodies();
  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> names;
  for (const auto& t : requests[0]["tools"]) EXPECT_TRUE(names.insert(t["name"]).second) << t["name"];
  EXPECT_TRUE(names.contains("echo"));
  EXPECT_EQ(requests[1]["tools"], requests[0]["tools"]);
  const Json& messages = requests[1]["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], requests[0]["messages"][0]);
  EXPECT_EQ(plain(messages[1]), nlohmann::json::parse(R"({"role":"assistant","content":[
      {"type":"text","text":"Checking."},
      {"type":"tool_use","id":"toolu_1","name":"echo","input":{"message":"hi"}}]})"));
  nlohmann::json tool_turn = {
      {"role", "user"},
      {"content",
       {{{"type", "tool_result"},
         {"tool_use_id", "toolu_1"},
         {"content", {{{"type", "text"}, {"text", result.dump(2)}}}},
         {"is_error", false}}}}};
  EXPECT_EQ(plain(messages[2]), tool_turn);

  auto stored = items();
  ASSERT_EQ(item_types(), (std::vector<std::string>{"user", "assistant", "tool_execution", "assistant"}));
  EXPECT_EQ(stored[1].content, "Checking.");
  EXPECT_EQ(stored[1].round_number, 1);
  const auto& tool = stored[2];
  EXPECT_EQ(tool.item_id, "tool_exec_" + exec_id);
  EXPECT_EQ(tool.execution_id, exec_id);
  EXPECT_EQ(tool.tool_name, "echo");
  EXPECT_EQ(tool.tool_use_id, "toolu_1");
  EXPECT_EQ(tool.parameters, R"({"message":"hi"})");
  EXPECT_EQ(tool.result, result.dump());
  EXPECT_FALSE(tool.error);
  EXPECT_EQ(tool.round_number, 1);
  EXPECT_EQ(stored[3].content, "Done.");
  EXPECT_EQ(stored[3].round_number, 2);
  for (size_t i = 1; i < stored.size(); ++i) EXPECT_GT(stored[i].sequence, stored[i - 1].sequence);

  auto tracked = analytics.wait_event("tool_executed");
  ASSERT_TRUE(tracked);
  EXPECT_EQ((*tracked)["props"]["tool_name"], "echo");
  EXPECT_EQ((*tracked)["props"]["server_name"], "unknown");
  EXPECT_EQ((*tracked)["props"]["workspace_type"], "WORK");
}

TEST_F(InteractionEngineTest, ToolResultsReturnInCallOrderAndEachToolNameIsSentOnce) {
  // Two servers offering the same tools: providers refuse a request that names a tool twice.
  connect("1", qt::fixture_config("fx-a"));
  connect("2", qt::fixture_config("fx-b"));
  model.answer(tool_reply("", {{"a", "sleep", Json{{"ms", 300}}},
                               {"b", "fail", Json::object()},
                               {"c", "nope", Json::object()},
                               {"d", "echo", Json{{"text", "x"}}}}));
  model.answer(text_reply("ok"));
  auto answer = run(args("go"));
  ASSERT_TRUE(answer) << answer.error();

  auto requests = model.bodies();
  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> names;
  for (const auto& t : requests[0]["tools"]) EXPECT_TRUE(names.insert(t["name"]).second) << "twice: " << t["name"];
  EXPECT_TRUE(names.contains("sleep") && names.contains("echo"));

  std::vector<std::string> completed_order;
  for (const auto& e : events())
    if (e["type"] == "tool-execution-completed") completed_order.push_back(e["toolUseId"]);
  ASSERT_EQ(completed_order.size(), 4u);
  EXPECT_EQ(completed_order.back(), "a") << "the slow call ends last";

  const Json& results = requests[1]["messages"][2]["content"];
  ASSERT_EQ(results.size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : results) order.push_back(r["tool_use_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_NE(results[0]["content"][0]["text"].get<std::string>().find("slept"), std::string::npos);
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_NE(results[1]["content"][0]["text"].get<std::string>().find("fixture failure"), std::string::npos);
  EXPECT_EQ(results[2]["is_error"], true);
  EXPECT_EQ(results[2]["content"][0]["text"], "Tool 'nope' not found in desk desk-e");
  EXPECT_EQ(results[3]["is_error"], false);

  auto stored = items();
  std::vector<std::string> stored_order;
  for (const auto& i : stored)
    if (i.item_type == "tool_execution") stored_order.push_back(*i.tool_use_id);
  EXPECT_EQ(stored_order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(stored[4].error, "Tool 'nope' not found in desk desk-e");
  EXPECT_FALSE(stored[4].result);
  EXPECT_EQ((*answer)["toolSummary"][2]["status"], "error");
}

TEST_F(InteractionEngineTest, FifteenRoundsAtMost) {
  connect("1", qt::fixture_config());
  model.respond_with([](const qt::ModelMock::Request& r) {
    return qt::ModelMock::Reply{200, tool_reply("", {{"call_" + std::to_string(r.number), "echo", Json{{"text", "x"}}}})};
  });
  auto answer = run(args("loop"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(model.bodies().size(), 15u);
  EXPECT_EQ((*answer)["totalRounds"], 15);
  EXPECT_EQ((*answer)["totalToolsExecuted"], 15);
  EXPECT_EQ((*answer)["conversationComplete"], false);
  auto ev = events();
  EXPECT_EQ(ev.back()["type"], "interaction-complete");
  EXPECT_EQ(ev.back()["conversationComplete"], false);
  size_t tool_items = 0;
  for (const auto& i : items()) tool_items += i.item_type == "tool_execution";
  EXPECT_EQ(tool_items, 15u) << "the last round's tools run and are stored, though never sent";
}

TEST_F(InteractionEngineTest, OneRunningInteractionPerConversationAndCancelDuringTheModelCall) {
  model.hold();
  auto first = send(args("first"));
  ASSERT_TRUE(model.wait_requests(1));

  auto second = run(args("second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "An interaction is already in progress for this conversation. Please wait for it to complete or cancel "
            "it first.");

  ASSERT_TRUE(cancel());
  // A second cancel of the same run succeeds too, unless the run has already ended at the first.
  if (auto again = cancel(); !again) EXPECT_EQ(again.error(), "No active interaction found for this conversation");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the model call ends at the cancel";
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Interaction cancelled");
  EXPECT_TRUE(event_types().empty()) << "a cancel during the model call sends no event";
  // The refused message stays stored; the stop is stored as the page showed it, after the question.
  auto stored = items();
  ASSERT_EQ(item_types(), (std::vector<std::string>{"user", "user", "system"}));
  EXPECT_EQ(stored[0].content, "first");
  EXPECT_EQ(stored[2].content, "User cancelled interaction");
  EXPECT_TRUE(stored[2].item_id.starts_with("cancel_")) << stored[2].item_id;
  EXPECT_EQ(stored[2].round_number, 1);
  EXPECT_FALSE(stored[2].level);

  auto none = cancel();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active interaction found for this conversation");

  model.release();
  model.answer(text_reply("back"));
  auto again = run(args("third"));
  ASSERT_TRUE(again) << again.error();
}

TEST_F(InteractionEngineTest, CancelDuringToolsAbortsTheRunningCalls) {
  connect("1", qt::fixture_config());
  model.answer(tool_reply("", {{"slow", "sleep", Json{{"ms", 20000}}}, {"fast", "echo", Json{{"text", "x"}}}}));
  auto running = send(args("go"));
  ASSERT_TRUE(wait_event_count("tool-execution-completed", 1));
  ASSERT_TRUE(cancel());
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the running call is dropped at the cancel";
  auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Interaction cancelled");

  ASSERT_EQ(event_types(), (std::vector<std::string>{"llm-content-received", "tool-execution-started",
                                                     "tool-execution-started", "tool-execution-completed",
                                                     "tool-execution-completed", "interaction-cancelled"}));
  auto ev = events();
  EXPECT_EQ(ev[3]["toolUseId"], "fast");
  EXPECT_EQ(ev[3]["success"], true);
  EXPECT_EQ(ev[4]["toolUseId"], "slow");
  EXPECT_EQ(ev[4]["success"], false);
  EXPECT_EQ(ev[4]["errorMessage"], "Cancelled by user");
  EXPECT_TRUE(ev[4]["resultData"].is_null());
  EXPECT_EQ(ev[5]["interactionRound"], 1);
  EXPECT_EQ(ev[5]["cancelledTools"], 1);

  // What the user saw stays across a reload: the finished call, the cut-off one and the stop.
  auto stored = items();
  ASSERT_EQ(item_types(),
            (std::vector<std::string>{"user", "assistant", "tool_execution", "tool_execution", "system"}));
  const auto& slow = stored[2];
  EXPECT_EQ(slow.tool_use_id, "slow");
  EXPECT_EQ(slow.execution_id, ev[4]["toolExecutionId"]);
  EXPECT_EQ(slow.error, "Cancelled by user");
  EXPECT_FALSE(slow.result);
  EXPECT_EQ(slow.parameters, R"({"ms":20000})");
  EXPECT_EQ(slow.round_number, 1);
  const auto& fast = stored[3];
  EXPECT_EQ(fast.tool_use_id, "fast");
  EXPECT_FALSE(fast.error);
  EXPECT_EQ(Json::parse(*fast.result), ev[3]["resultData"]);
  EXPECT_EQ(stored[4].content, "User cancelled interaction");
  EXPECT_TRUE(stored[4].item_id.starts_with("cancel_"));
  EXPECT_EQ(stored[4].round_number, 1);
  for (size_t i = 1; i < stored.size(); ++i) EXPECT_GT(stored[i].sequence, stored[i - 1].sequence);
  EXPECT_EQ(model.bodies().size(), 1u);
}

TEST_F(InteractionEngineTest, ToolsOfARoundRunAtTheSameTime) {
  connect("1", qt::fixture_config());
  std::vector<EngineCall> calls;
  for (int i = 0; i < 5; ++i) calls.push_back({"s" + std::to_string(i), "sleep", Json{{"ms", 400}}});
  model.answer(tool_reply("", calls));
  model.answer(text_reply("ok"));
  ASSERT_TRUE(run(args("go")));
  uint64_t first_start = UINT64_MAX, last_end = 0;
  for (const auto& e : events()) {
    if (e["type"] == "tool-execution-started") first_start = std::min<uint64_t>(first_start, e["startedAt"]);
    if (e["type"] == "tool-execution-completed") {
      EXPECT_GE(e["executionTimeMs"].get<uint64_t>(), 400u);
      last_end = std::max<uint64_t>(last_end, e["completedAt"]);
    }
  }
  // One after the other they would take 2 s.
  EXPECT_LT(last_end - first_start, 1600u);
}

TEST_F(InteractionEngineTest, ErrorThatMentionsCancelledIsAFailureUnlessTheUserCancelled) {
  model.answer(R"({"type":"error","error":{"type":"invalid_request_error","message":"upstream request cancelled"}})",
               400);
  auto answer = run(args("hello"));
  ASSERT_FALSE(answer);
  ASSERT_TRUE(answer.error().starts_with("Interaction failed: ")) << answer.error();
  const std::string loop_error = answer.error().substr(std::string("Interaction failed: ").size());
  EXPECT_NE(loop_error.find("cancelled"), std::string::npos);

  auto ev = events();
  ASSERT_EQ(event_types(), (std::vector<std::string>{"interaction-error"}));
  EXPECT_EQ(ev[0]["error"], loop_error);
  EXPECT_EQ(ev[0]["interactionRound"], 1);
  EXPECT_EQ(ev[0]["context"], "Desk: desk-e");
  auto stored = items();
  ASSERT_EQ(item_types(), (std::vector<std::string>{"user", "system"}));
  EXPECT_EQ(stored[1].content, loop_error);
  EXPECT_EQ(stored[1].level, "error");
  EXPECT_EQ(stored[1].round_number, 1);
}

TEST_F(InteractionEngineTest, InvalidToolCallAndMissingDesk) {
  model.answer(tool_reply("", {{"x1", "echo", Json::object()}, {"x2", "", Json::object()}}));
  auto invalid = run(args("go"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Interaction failed: Invalid tool calls: Tool call missing name");
  EXPECT_EQ(item_types(), (std::vector<std::string>{"user", "assistant", "system"})) << "the answer item stays";
  EXPECT_EQ(events().back()["errorType"], "tool-error");

  Json missing = args("hi");
  missing["deskId"] = "no-desk";
  auto gone = run(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Interaction failed: Desk not found: no-desk");
  EXPECT_EQ(events().back()["interactionRound"], 0) << "no round ran";
  EXPECT_EQ(events().back()["errorType"], "unknown");
}

TEST_F(InteractionEngineTest, SendsAtTheSameMomentNeverShareASequenceNumber) {
  model.hold();
  std::vector<std::future<Result<Json>>> sends;
  for (int i = 0; i < 5; ++i) sends.push_back(send(args("at once " + std::to_string(i))));
  ASSERT_TRUE(model.wait_requests(1));
  // The four refused sends answer while the model holds the running one's answer back.
  std::vector<bool> answered(sends.size(), false);
  size_t refused = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (refused < 4 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < sends.size(); ++i) {
      if (answered[i] || sends[i].wait_for(0s) != std::future_status::ready) continue;
      answered[i] = true;
      auto a = sends[i].get();
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), kAlreadyRunning);
      ++refused;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(refused, 4u);
  model.release();
  for (size_t i = 0; i < sends.size(); ++i)
    if (!answered[i]) ASSERT_TRUE(finish(sends[i]));
  auto stored = items();
  ASSERT_EQ(stored.size(), 6u);
  std::set<int64_t> sequences;
  for (const auto& i : stored) sequences.insert(i.sequence);
  EXPECT_EQ(sequences.size(), stored.size()) << "every stored item has its own number";
  EXPECT_EQ(app.call("get_conversation", Json{{"id", conversation}})->at("messageCount"), 6);
}

TEST_F(InteractionEngineTest, ARoundsToolItemsAreStoredWholeOrNotAtAll) {
  connect("1", qt::fixture_config());
  auto c = qt::test_db();
  // Only the second call's item is refused: the first goes with it.
  qt::run_sql(c, "CREATE TRIGGER refuse_tools BEFORE INSERT ON chat_message_items WHEN NEW.tool_use_id = 't2' "
                 "BEGIN SELECT RAISE(ABORT, 'tool items refused'); END");
  model.answer(tool_reply("Looking.", {{"t1", "echo", Json{{"text", "x"}}}, {"t2", "echo", Json{{"text", "y"}}}}));
  auto answer = run(args("go"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Interaction failed: Failed to save tool execution: tool items refused");
  EXPECT_EQ(events().back()["errorType"], "tool-error");
  // The answer was stored as it came; none of the round's tool items is; the conversation counts
  // what it holds.
  EXPECT_EQ(item_types(), (std::vector<std::string>{"user", "assistant", "system"}));
  EXPECT_EQ(items()[1].content, "Looking.");
  EXPECT_EQ(app.call("get_conversation", Json{{"id", conversation}})->at("messageCount"), 3);
}

// The events of the turn that the page hears, with "conversation-updated" (its message count).
std::vector<std::string> turn_events(qt::RecordingEvents& recorded) {
  std::lock_guard l(recorded.mutex);
  std::vector<std::string> out;
  for (const auto& [name, payload] : recorded.events) {
    if (name == "conversation-updated")
      out.push_back(name + " " + std::to_string(payload["messageCount"].get<int>()));
    else if (kInteractionEvents.contains(name))
      out.push_back(name);
  }
  return out;
}

TEST_F(InteractionEngineTest, ARoundsAnswerIsStoredWhenItArrivesBeforeItsToolsRun) {
  connect("1", qt::fixture_config());
  struct Case {
    const char* name;
    std::optional<std::string> thoughts;
    std::vector<std::string> until_the_tool_starts;
  };
  const Case cases[] = {
      {"an answer with a call",
       std::nullopt,
       {"conversation-updated 1", "llm-content-received", "conversation-updated 2", "tool-execution-started"}},
      {"an answer with thoughts and a call",
       "Let me think about where it is.",
       {"conversation-updated 1", "llm-content-received", "llm-thoughts-received", "conversation-updated 2",
        "tool-execution-started"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    conversation = qt::add_conversation(kDesk);
    app.events->take();
    Json reply = Json::parse(tool_reply("Looking it up.", {{"slow", "sleep", Json{{"ms", 60000}}}}));
    if (tc.thoughts) reply["content"].insert(reply["content"].begin(), Json{{"type", "text"}, {"text", *tc.thoughts}});
    model.answer(reply.dump());
    auto running = send(args("find it"));
    ASSERT_TRUE(wait_event_count("tool-execution-started", 1));
    // While the tool runs, a reload shows the answer: it is stored, and the page was told so
    // before the tool started.
    EXPECT_EQ(turn_events(*app.events), tc.until_the_tool_starts);
    auto stored = items();
    ASSERT_EQ(item_types(), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_EQ(stored[1].content, "Looking it up.");
    EXPECT_EQ(stored[1].thoughts, tc.thoughts);
    EXPECT_EQ(stored[1].round_number, 1);
    EXPECT_TRUE(std::regex_match(stored[1].item_id, std::regex(R"(assistant_\d+_1)"))) << stored[1].item_id;
    EXPECT_EQ(app.call("get_conversation", Json{{"id", conversation}})->at("messageCount"), 2);

    // The stop keeps the answer once, with the cut-off call and the stop after it.
    ASSERT_TRUE(cancel());
    ASSERT_EQ(running.wait_for(2min), std::future_status::ready);
    auto answer = running.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Interaction cancelled");
    stored = items();
    ASSERT_EQ(item_types(), (std::vector<std::string>{"user", "assistant", "tool_execution", "system"}));
    EXPECT_EQ(stored[2].error, "Cancelled by user");
    EXPECT_EQ(stored[3].content, "User cancelled interaction");
    EXPECT_EQ(app.call("get_conversation", Json{{"id", conversation}})->at("messageCount"), 4);
    EXPECT_EQ(turn_events(*app.events).back(), "interaction-cancelled");
  }
}

TEST_F(InteractionEngineTest, ClosingTheProgramStopsEveryTurnAsTheStopButtonDoes) {
  connect("1", qt::fixture_config());
  auto state = app.app->states().get<InteractionState>();
  const int64_t during_tools = conversation;
  const int64_t during_model = qt::add_conversation(kDesk);
  model.answer(tool_reply("Looking it up.", {{"slow", "sleep", Json{{"ms", 60000}}}}));
  auto tools_turn = send(args("find it"));
  ASSERT_TRUE(wait_event_count("tool-execution-started", 1));
  model.hold();
  conversation = during_model;
  auto model_turn = send(args("and this"));
  ASSERT_TRUE(model.wait_requests(2));

  stop_all_interactions(*state);
  ASSERT_TRUE(wait_for_interactions(*state, 2min)) << "the stopped turns did not end";
  // Each entry leaves the running ones before its command answers.
  for (auto* f : {&tools_turn, &model_turn}) {
    ASSERT_EQ(f->wait_for(2min), std::future_status::ready);
    auto answer = f->get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Interaction cancelled");
  }
  conversation = during_tools;
  EXPECT_EQ(item_types(), (std::vector<std::string>{"user", "assistant", "tool_execution", "system"}));
  EXPECT_EQ(items()[2].error, "Cancelled by user");
  EXPECT_EQ(items()[3].content, "User cancelled interaction");
  conversation = during_model;
  EXPECT_EQ(item_types(), (std::vector<std::string>{"user", "system"}));
  EXPECT_EQ(items()[1].content, "User cancelled interaction");

  // A turn that starts while the program closes stops at its first wait, in the same way.
  model.release();
  auto late = run(args("one more"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Interaction cancelled");
  EXPECT_EQ(item_types(), (std::vector<std::string>{"user", "system", "user", "system"}));
  EXPECT_TRUE(wait_for_interactions(*state, 0s));
}

TEST_F(InteractionEngineTest, ToolRoundsNeverWaitForTheAnalyticsService) {
  connect("1", qt::fixture_config());
  // The service takes every event and answers none until the turn is over.
  analytics.hold();
  qt::LogCapture logs;
  model.answer(tool_reply("", {{"a", "echo", Json{{"text", "1"}}}, {"b", "echo", Json{{"text", "2"}}}}));
  model.answer(tool_reply("", {{"c", "echo", Json{{"text", "3"}}}}));
  model.answer(text_reply("Done."));
  auto answer = run(args("go"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["totalToolsExecuted"], 3);
  ASSERT_TRUE(analytics.wait_event("tool_executed"));
  // The rounds' events still wait for their answers (none has timed out or failed), yet the turn is
  // done. (The connection's own event went out before the turn; on a loaded machine the turn's
  // start can take longer than that event's time limit, which says nothing of the rounds.)
  EXPECT_EQ(logs.text().find("Analytics error for 'tool_executed'"), std::string::npos) << logs.text();
  analytics.release();
}

TEST_F(InteractionEngineTest, ToolCallTimesOutWithItsLimit) {
  auto short_registry = mcp::MCPRegistry::create(mcp::MCPRegistry::Options{1, {}});
  auto r = qt::run_task(short_registry->connect_server(kDesk, "1", qt::fixture_config(), app.app));
  ASSERT_TRUE(r) << r.error();
  auto outcome = qt::run_task(execute_tool_call("sleep", "t1", kDesk, "e1", Json{{"ms", 5000}}, short_registry, 3));
  qt::run_task(short_registry->disconnect_all());
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error, "Tool execution timed out after 1 seconds");
  EXPECT_EQ(outcome.index, 3u);
  EXPECT_EQ(outcome.execution_id, "e1");
  EXPECT_FALSE(outcome.result);
}

TEST_F(InteractionEngineTest, ChainForGeminiUsesTheGeminiClient) {
  auto chain = InteractionChain::create(app.app, llm::LLMProvider::Gemini, "AIzaSyTESTkey", kDesk, conversation, {});
  EXPECT_EQ(chain.client->provider(), llm::LLMProvider::Gemini);
  EXPECT_EQ(chain.current_round, 0u);
}

// Tool rounds with stand-in runners, for ends a real server cannot be made to produce.
class ToolRoundEndsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1", 1); }
  void TearDown() override { unsetenv("QUILLORA_ANALYTICS_URL"); }
  std::vector<models::ToolCall> calls(size_t n) {
    std::vector<models::ToolCall> out;
    for (size_t i = 0; i < n; ++i) out.push_back({"u" + std::to_string(i), "t" + std::to_string(i), Json::object()});
    return out;
  }
  std::vector<Json> completions() {
    std::lock_guard l(app.events->mutex);
    std::vector<Json> out;
    for (const auto& [name, payload] : app.events->events)
      if (name == "tool-execution-completed") out.push_back(payload);
    return out;
  }
  static ToolCallOutcome instant(std::string name, std::string use_id, std::string exec_id, size_t index) {
    return {std::move(exec_id), std::move(use_id), std::move(name), std::nullopt, Json("done"), index, true, 0};
  }

  qt::TestApp app;
};

TEST_F(ToolRoundEndsTest, TaskThatDiesIsReportedAsAFailedCall) {
  ToolRunner runner = [](std::string name, std::string use_id, std::string, std::string exec_id, Json,
                         std::shared_ptr<mcp::MCPRegistry>, size_t index,
                         std::optional<CancellationToken>) -> Task<ToolCallOutcome> {
    if (index == 1) throw std::runtime_error("worker lost");
    co_return instant(std::move(name), std::move(use_id), std::move(exec_id), index);
  };
  TurnRecord record(app.app, 5);
  auto round = qt::run_task(execute_tools_parallel(calls(3), "d", nullptr, record, {}, runner));
  ASSERT_TRUE(round);
  ASSERT_EQ(round->size(), 3u);
  EXPECT_EQ((*round)[0].status, models::ToolExecutionStatus::Success);
  EXPECT_EQ((*round)[1].status, models::ToolExecutionStatus::Error);
  EXPECT_EQ((*round)[1].error, "Tool execution task failed: worker lost");
  EXPECT_EQ((*round)[2].status, models::ToolExecutionStatus::Success);
  auto done = completions();
  ASSERT_EQ(done.size(), 3u) << "every call gets its completion event";
  bool reported = false;
  for (const auto& e : done)
    if (e["toolUseId"] == "u1") {
      reported = true;
      EXPECT_EQ(e["success"], false);
      EXPECT_EQ(e["errorMessage"], "Tool execution task failed: worker lost");
    }
  EXPECT_TRUE(reported);
}

TEST_F(ToolRoundEndsTest, CallFinishedInZeroMillisecondsKeepsItsOutcomeAtACancel) {
  CancellationToken user_cancel;
  ToolRunner runner = [](std::string name, std::string use_id, std::string, std::string exec_id, Json,
                         std::shared_ptr<mcp::MCPRegistry>, size_t index,
                         std::optional<CancellationToken> abort) -> Task<ToolCallOutcome> {
    if (index == 1) co_await abort->cancelled();
    co_return instant(std::move(name), std::move(use_id), std::move(exec_id), index);
  };
  std::promise<ToolRoundResult> result;
  auto future = result.get_future();
  TurnRecord record(app.app, 5);
  asio::co_spawn(Runtime::global().io(),
                 execute_tools_parallel(calls(2), "d", nullptr, record, user_cancel,
                                        runner),
                 [&result](std::exception_ptr, ToolRoundResult r) { result.set_value(std::move(r)); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (completions().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(completions().size(), 1u);
  user_cancel.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto round = future.get();
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error().error.text, "Tool execution cancelled by user");
  EXPECT_TRUE(round.error().error.is(ErrorKind::cancelled));
  const auto& records = round.error().records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, models::ToolExecutionStatus::Success);
  EXPECT_FALSE(records[0].error);
  EXPECT_EQ(records[1].error, "Cancelled by user");
  EXPECT_EQ(count_cancelled_tool_results(records), 1u);
  auto done = completions();
  ASSERT_EQ(done.size(), 2u) << "one completion event per call";
  EXPECT_EQ(done[1]["toolUseId"], "u1");
}

}  // namespace
}  // namespace quillora::interaction
