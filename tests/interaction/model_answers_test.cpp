// A user turn against the model mock, for what the provider side hands the engine: an answer that
// is no answer, an error body that repeats the key, and the free-form values (a tool's arguments
// and result) that end up in stored texts, events and the next request.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "account/auth_state.hpp"
#include "chat/message_items.hpp"
#include "llm/active_model.hpp"
#include "llm/api_keys.hpp"
#include "llm/model_json.hpp"
#include "mcp/mcp_support.hpp"
#include "mcp/registry.hpp"
#include "runtime/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/desk_turn_fixture.hpp"
#include "support/model_mock.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"
#include "support/test_helpers.hpp"

namespace quillora::interaction {
namespace {

namespace qt = quillora::testing;
using llm::LLMProvider;
using qt::ModelMock;

const std::string kAnswersDesk = "desk-answers";

class ModelAnswersTest : public qt::DeskTurnFixture {
 protected:
  ModelAnswersTest() : DeskTurnFixture(kAnswersDesk) {}

  std::vector<chat::ChatMessageItem> items() {
    auto r = chat::load_chat_message_items(conversation);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<chat::ChatMessageItem>{};
  }
  std::vector<Json> events(const std::string& name) {
    std::lock_guard l(app.events->mutex);
    std::vector<Json> out;
    for (const auto& [n, payload] : app.events->events)
      if (n == name) out.push_back(payload);
    return out;
  }

};

TEST_F(ModelAnswersTest, AnAnswerWithoutContentIsAnInvalidResponse) {
  use_provider(LLMProvider::Anthropic, "sk-ant-api03-answersTESTkey00");
  model.answer(R"({"id":"msg_1","type":"message","role":"assistant","model":"m","stop_reason":"end_turn"})");
  auto answer = run("hello");
  const std::string error = "Invalid response: \"content\" is missing or not a list";
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Interaction failed: " + error);
  auto stored = items();
  ASSERT_EQ(stored.size(), 2u) << "the user's message and the error, no empty answer";
  EXPECT_EQ(stored[1].item_type, "system");
  EXPECT_EQ(stored[1].content, error);
  auto errors = events("interaction-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], error);
  EXPECT_TRUE(events("interaction-complete").empty());
}

// The type the page is told follows what went wrong, from the kind the client gives its failure:
// the provider's refusal is an API error; an answer that cannot be read and a provider that cannot
// be reached are of no known type.
TEST_F(ModelAnswersTest, TheErrorTypeFollowsTheKindOfTheModelsFailure) {
  use_provider(LLMProvider::Anthropic, "sk-ant-api03-answersTESTkey00");
  struct Row {
    const char* name;
    int status;  // 0: nothing listens at the provider's address
    std::string body;
    const char* error_start;
    const char* type;
  };
  const Row rows[] = {
      {"refused", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "API request failed: ", "api-error"},
      {"refused as a bad request", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"tools.0: bad tool"}})",
       "API request failed: ", "api-error"},
      {"unreadable", 200, R"({"content": [)", "Failed to parse JSON: ", "unknown"},
      {"without content", 200, R"({"id":"msg_1","type":"message","role":"assistant"})", "Invalid response: ",
       "unknown"},
      // Port 1 is privileged: nothing of another test listens there.
      {"unreachable", 0, "", "Request failed: ", "unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<qt::EnvVar> nowhere;
    if (row.status == 0)
      nowhere.emplace("QUILLORA_ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
    else
      model.answer(row.body, row.status);
    auto answer = run("hello");
    ASSERT_FALSE(answer);
    auto errors = events("interaction-error");
    ASSERT_FALSE(errors.empty());
    const Json& last = errors.back();
    EXPECT_TRUE(last["error"].get<std::string>().starts_with(row.error_start)) << last.dump();
    EXPECT_EQ(last["errorType"], row.type) << last.dump();
  }
}

TEST_F(ModelAnswersTest, AKeyEchoedInAnErrorReachesNoTextEventItemOrLogLine) {
  const std::string key = "AIzaSyTESTanswersSECRETkey+/=42";
  use_provider(LLMProvider::Gemini, key);
  qt::LogCapture logs;
  model.respond_with([&](const ModelMock::Request& r) {
    return ModelMock::Reply{400, R"({"error":{"code":400,"message":"Bad request to )" + model.url() + r.target +
                                     " for key " + key + R"(","status":"INVALID_ARGUMENT"}})"};
  });
  auto answer = run("hello");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Interaction failed: Gemini API error: ")) << answer.error();
  EXPECT_NE(answer.error().find("[redacted]"), std::string::npos) << answer.error();
  std::vector<std::string> texts{answer.error(), logs.text()};
  for (const auto& e : events("interaction-error")) texts.push_back(e.dump());
  for (const auto& i : items()) texts.push_back(i.content.value_or(""));
  ASSERT_EQ(texts.size(), 5u);  // the answer, the log, one event, two items
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(t.find(http::percent_encode(key)), std::string::npos) << t;
  }
}

// A tool's arguments and result as text: every object's members in ascending order, wherever the
// program writes them (the stored item, the events, the result sent back to the model).
TEST_F(ModelAnswersTest, FreeFormValuesAreWrittenWithTheirMembersAscending) {
  use_provider(LLMProvider::Anthropic, "sk-ant-api03-answersTESTkey00");
  auto connected = qt::run_task(registry->connect_server(
      kAnswersDesk, "1", qt::node_config("everything", {qt::peer_package_main("server-everything"), "stdio"}), app.app));
  ASSERT_TRUE(connected) << connected.error();
  // The model writes "message" after "zeta"; the server writes "type" before "text".
  model.answer(ModelMock::tool_answer(LLMProvider::Anthropic, "echo", Json{{"zeta", "last"}, {"message", "hi"}}));
  model.answer(ModelMock::text_answer(LLMProvider::Anthropic, "Done."));
  auto answer = run("say hi");
  ASSERT_TRUE(answer) << answer.error();

  chat::ChatMessageItem tool;
  for (const auto& i : items())
    if (i.item_type == "tool_execution") tool = i;
  EXPECT_EQ(tool.parameters, R"({"message":"hi","zeta":"last"})");
  EXPECT_EQ(tool.result, R"({"content":[{"text":"Echo: hi","type":"text"}]})");

  auto started = events("tool-execution-started");
  auto completed = events("tool-execution-completed");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(started[0]["parameters"].dump(), R"({"message":"hi","zeta":"last"})");
  EXPECT_EQ(completed[0]["resultData"].dump(), R"({"content":[{"text":"Echo: hi","type":"text"}]})");

  auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& results = bodies[1]["messages"].back()["content"][0];
  EXPECT_EQ(results["content"][0]["text"],
            "{\n  \"content\": [\n    {\n      \"text\": \"Echo: hi\",\n      \"type\": \"text\"\n    }\n  ]\n}");
  EXPECT_TRUE(model.refusals().empty());
}

}  // namespace
}  // namespace quillora::interaction
