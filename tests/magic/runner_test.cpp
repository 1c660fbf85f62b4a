#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "magic/catalogue.hpp"
#include "magic/model_access.hpp"
#include "magic/runner.hpp"
#include "magic/system_prompts.hpp"
#include "support/fake_model_client.hpp"
#include "support/mock_server.hpp"
#include "support/model_mock.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"
#include "support/test_helpers.hpp"
#include "vault/vault_service.hpp"

using namespace quillora;
using namespace quillora::magic;
using llm::LLMProvider;
namespace fs = std::filesystem;

namespace {

// The sections of a log file: phase name and content.
std::vector<std::pair<std::string, std::string>> phases_of(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string rule = std::string(80, '=') + "\n";
  size_t at = 0;
  while ((at = log.find(rule + "[", at)) != std::string::npos) {
    size_t name_at = log.find("] PHASE: ", at) + 9;
    size_t name_end = log.find('\n', name_at);
    size_t content_at = name_end + 1 + rule.size();
    size_t next = log.find(rule + "[", content_at);
    std::string content = log.substr(content_at, (next == std::string::npos ? log.size() : next) - content_at);
    out.emplace_back(log.substr(name_at, name_end - name_at), content.substr(0, content.size() - 2));
    at = content_at;
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& phases) {
  std::vector<std::string> names;
  for (auto& [n, c] : phases) names.push_back(n);
  return names;
}

class MagicRunner : public ::testing::Test {
 protected:
  MagicRunner() {
    app.app->states().manage(std::make_shared<MagicServices>(model.services()));
    analytics.server().Post("/api/v0/events", [this](const httplib::Request& r, httplib::Response& res) {
      events.add(r);
      res.status = 200;
    });
    analytics_url.emplace("QUILLORA_ANALYTICS_URL", analytics.start());
  }
  // The analytics events of successful text operations are posted in the background: wait for
  // them so that none outlives the loopback receiver.
  ~MagicRunner() override { EXPECT_TRUE(events.wait_for(expected_events)); }

  Result<Json> run(const std::string& type, Json context, const std::string& desk = "desk-1") {
    return app.call("execute_magic_operation", {{"operationType", type}, {"context", context}, {"deskId", desk}});
  }
  Result<Json> run_advanced(const std::string& type, Json context, Json overrides) {
    Json args = {{"operationType", type}, {"context", context}, {"deskId", "desk-1"}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it) args[it.key()] = it.value();
    return app.call("execute_magic_operation_advanced", args);
  }
  // The contents of every log file, oldest name first.
  std::vector<std::string> logs() {
    std::vector<fs::path> files;
    fs::path dir = app.home.data_dir() / "magic_logs";
    if (fs::exists(dir))
      for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(quillora::testing::read_file(f));
    return out;
  }
  std::vector<std::pair<std::string, std::string>> only_log_phases() {
    auto all = logs();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? decltype(phases_of("")){} : phases_of(all[0]);
  }

  quillora::testing::TestApp app;
  quillora::testing::FakeModel model;
  quillora::testing::MockServer analytics;
  quillora::testing::Received events;
  std::optional<quillora::testing::EnvVar> analytics_url;
  size_t expected_events = 0;
};

const Json kTitleContext = {{"messages", {{{"role", "user"}, {"content", "Plan a trip"}}}}};

TEST_F(MagicRunner, TextOperationRequestPhasesAndAnalytics) {
  expected_events = 1;
  quillora::testing::add_desk("desk-9", "RESEARCH");
  model.keys = {LLMProvider::Anthropic, LLMProvider::OpenAI};
  model.answer(quillora::testing::text_answer("Trip planning", {{"c", "ignored", Json::object()}}, "thinking"));

  auto result = run("ConversationTitle", kTitleContext, "desk-9");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json("Trip planning"));

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.provider, LLMProvider::Anthropic);
  EXPECT_EQ(r.api_key, "key-anthropic");
  EXPECT_EQ(r.overrides.model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(r.overrides.temperature, 0.3);
  EXPECT_EQ(r.overrides.max_tokens, 100u);
  EXPECT_TRUE(r.tools.empty());
  EXPECT_FALSE(r.forced_tool.has_value());
  EXPECT_EQ(r.time_limit, kMagicRequestTimeLimit);
  EXPECT_EQ(r.system_prompt, std::string(prompts::title));
  ASSERT_EQ(r.messages.size(), 1u);
  const std::string prompt =
      "Generate a title for this conversation. Maximum length: 50 characters.\n\nConversation:\nuser: Plan a "
      "trip\n\nGenerate a concise, descriptive title that captures the main topic or purpose of this conversation.";
  EXPECT_EQ(r.messages[0].dump(), Json({{"content", prompt}, {"role", "user"}}).dump());

  auto all = logs();
  ASSERT_EQ(all.size(), 1u);
  auto phases = phases_of(all[0]);
  EXPECT_EQ(names_of(phases), (std::vector<std::string>{"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION", "USER_PROMPT",
                                                        "API_REQUEST", "API_RESPONSE", "FINAL_OUTPUT",
                                                        "OPERATION_COMPLETE"}));
  EXPECT_EQ(phases[0].second,
            "Operation Type: ConversationTitle\nDesk ID: desk-9\nContext:\n{\n  \"messages\": [\n    {\n      "
            "\"content\": \"Plan a trip\",\n      \"role\": \"user\"\n    }\n  ]\n}\n");
  EXPECT_EQ(phases[1].second, "Detected Provider: Anthropic\nOperation Tier: fast\nSelected Model: "
                              "Anthropic(ClaudeSonnet45)\nMax Tokens: 100\nTemperature: Some(0.3)\nSystem Prompt:\n" +
                                  std::string(prompts::title) + "\n");
  EXPECT_EQ(phases[2].second, "Length: " + std::to_string(prompt.size()) + " characters\nContent:\n" + prompt + "\n");
  EXPECT_EQ(phases[3].second, "Provider: Anthropic\nModel: claude-sonnet-4-5-20250929\nSystem Prompt Length: " +
                                  std::to_string(prompts::title.size()) +
                                  " chars\nHas Tools: false\nHas Tool Choice: false\n");
  EXPECT_EQ(phases[4].second, "Content Length: 13 characters\nTool Calls: 1\nHas Thoughts: true\n");
  EXPECT_EQ(phases[5].second,
            "Operation: ConversationTitle\nOutput Length: 13 characters\nOutput Type: Text\nContent:\nTrip planning\n");
  EXPECT_TRUE(phases[6].second.starts_with("Operation ConversationTitle completed successfully\nLog file: " +
                                           app.home.data_dir().string() + "/magic_logs/ConversationTitle_desk_9_"));

  ASSERT_TRUE(events.wait_for(1));
  Json event = Json::parse(events.requests[0].second);
  EXPECT_EQ(event["eventName"], "magic_operation_used");
  EXPECT_EQ(event["props"]["operation_type"], "ConversationTitle");
  EXPECT_EQ(event["props"]["success"], true);
  EXPECT_EQ(event["props"]["workspace_type"], "RESEARCH");
  EXPECT_EQ(workspace_type_of("no-such-desk"), "Personal");
}

TEST_F(MagicRunner, ModelAndTokenLimitByStoredKeysAndKind) {
  struct Row {
    std::set<LLMProvider> keys;
    const char* type;
    Json context;
    const char* model;
    double temperature;  // as sent: the decimal of the 32-bit value
    uint32_t max_tokens;
  };
  const Json data = {{"data", {1, 2}}};
  const Json enrich = {{"server", Json::object()}, {"capabilities", Json::object()}};
  const Json bug = {{"userFeedback", "x"}, {"toolExecutions", Json::array()}};
  const Row rows[] = {
      {{LLMProvider::OpenAI}, "DataExport", data, "o3", 0.2, 8000},
      {{LLMProvider::OpenAI}, "WorkspaceEnrich", enrich, "gpt-4.1-mini", 0.6, 2000},
      {{LLMProvider::Gemini}, "DataExport", data, "gemini-2.5-pro", 0.2, 8000},
      {{LLMProvider::Gemini, LLMProvider::OpenAI}, "AnalyzeBugReport", bug, "gemini-2.5-flash", 0.4, 2000},
      {{LLMProvider::Anthropic, LLMProvider::Gemini}, "AnalyzeBugReport", bug, "claude-sonnet-4-5-20250929", 0.4,
       2000},
      {{LLMProvider::Anthropic}, "DataExport", data, "claude-opus-4-1-20250805", 0.2, 8000},
  };
  model.respond = [](const quillora::testing::ModelRequest& r) -> Result<llm::LLMResponse> {
    auto a = quillora::testing::text_answer("ok");
    if (r.forced_tool) a.tool_calls.push_back({"c", *r.forced_tool, Json{{"b", 1}, {"a", 2}}});
    return a;
  };
  expected_events = 3;  // the DataExport rows
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.model);
    model.keys = row.keys;
    auto result = run(row.type, row.context);
    ASSERT_TRUE(result) << result.error();
    auto r = model.requests().back();
    EXPECT_EQ(r.overrides.model, row.model);
    EXPECT_EQ(r.overrides.temperature, row.temperature);
    EXPECT_EQ(r.overrides.max_tokens, row.max_tokens);
    EXPECT_EQ(r.api_key, "key-" + std::string(llm::provider_text(r.provider)));
    if (r.forced_tool) {
      EXPECT_EQ(*result, Json(R"({"a":2,"b":1})"));
    }
  }
}

TEST_F(MagicRunner, StructuredOperationForcesItsToolAndReturnsTheFirstMatchingCall) {
  auto answer = quillora::testing::text_answer("ignored text");
  answer.tool_calls = {{"1", "other", Json{{"x", 1}}},
                       {"2", "enrich_workspace", Json{{"deskName", "Web Search"}, {"contextKeys", Json::array()}}},
                       {"3", "enrich_workspace", Json{{"deskName", "Second"}}}};
  model.answer(answer);
  Json context = {{"server", {{"name", "Search"}}}, {"capabilities", {{"tools", Json::array()}}}};
  auto result = run("WorkspaceEnrich", context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json(R"({"contextKeys":[],"deskName":"Web Search"})"));

  auto r = model.requests().at(0);
  ASSERT_EQ(r.tools.size(), 1u);
  auto definition = magic_tool_definition("WorkspaceEnrich")->definition;
  EXPECT_EQ(r.tools[0].name, "enrich_workspace");
  EXPECT_EQ(r.tools[0].description, definition["description"].get<std::string>());
  EXPECT_EQ(r.tools[0].input_schema.dump(), Json(definition["input_schema"]).dump());
  EXPECT_EQ(r.forced_tool, "enrich_workspace");
  EXPECT_EQ(r.system_prompt, std::string(prompts::enrichment));

  auto phases = only_log_phases();
  EXPECT_EQ(phases.at(3).second.substr(phases[3].second.find("Has Tools")), "Has Tools: true\nHas Tool Choice: true\n");
  EXPECT_EQ(phases.at(5).first, "FINAL_OUTPUT");
  EXPECT_EQ(phases[5].second,
            "Operation: WorkspaceEnrich\nOutput Type: Tool Response (JSON)\nTool Name: enrich_workspace\nContent:\n{\n  "
            "\"contextKeys\": [],\n  \"deskName\": \"Web Search\"\n}\n");
  EXPECT_EQ(phases.at(6).second,
            "Operation WorkspaceEnrich completed successfully\nOutput Format: Structured JSON via tool");
}

TEST(MagicRunnerFailures, EndTheRunWithTheirPhasesWritten) {
  using Phases = std::vector<std::string>;
  struct Row {
    const char* name;
    std::set<LLMProvider> keys;
    const char* type;
    Json context;
    std::optional<std::string> provider_error;  // scripted failure of the call
    bool text_only_answer;
    std::string error;
    Phases phases;
    size_t requests;
  };
  const Json enrich = {{"server", Json::object()}, {"capabilities", Json::object()}};
  const Row rows[] = {
      {"no key", {}, "ConversationTitle", kTitleContext, std::nullopt, false,
       "No LLM provider configured. Please add an API key in Settings to use magic operations.",
       {"INITIAL_CONTEXT"}, 0},
      {"unknown type", {LLMProvider::Anthropic}, "dataexport", Json::object(), std::nullopt, false,
       "Unknown magic operation type: dataexport", {"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION"}, 0},
      {"prompt", {LLMProvider::Anthropic}, "DataExport", Json::object(), std::nullopt, false,
       "Missing data in context", {"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION"}, 0},
      {"provider", {LLMProvider::Gemini}, "ConversationTitle", kTitleContext, "HTTP 529: overloaded", false,
       "Magic operation request failed: HTTP 529: overloaded",
       {"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION", "USER_PROMPT", "API_REQUEST", "API_ERROR"}, 1},
      {"missing tool", {LLMProvider::Anthropic}, "WorkspaceEnrich", enrich, std::nullopt, true,
       "WorkspaceEnrich did not return expected tool response (tool: enrich_workspace)",
       {"INITIAL_CONTEXT", "SYSTEM_INSTRUCTION", "USER_PROMPT", "API_REQUEST", "API_RESPONSE"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quillora::testing::TestApp fresh;
    quillora::testing::FakeModel fake;
    fake.keys = row.keys;
    if (row.provider_error) fake.answer_error(*row.provider_error);
    if (row.text_only_answer) fake.answer(quillora::testing::text_answer("only text"));
    fresh.app->states().manage(std::make_shared<MagicServices>(fake.services()));
    auto result = fresh.call("execute_magic_operation",
                             {{"operationType", row.type}, {"context", row.context}, {"deskId", "d"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    EXPECT_EQ(fake.requests().size(), row.requests);
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(fresh.home.data_dir() / "magic_logs")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    auto phases = phases_of(quillora::testing::read_file(files[0]));
    EXPECT_EQ(names_of(phases), row.phases);
    if (row.provider_error) {
      EXPECT_EQ(phases.back().second, row.error);
    }
  }
}

TEST_F(MagicRunner, ConcurrentOperationsWriteIntoTheirOwnLogFiles) {
  model.respond = [](const quillora::testing::ModelRequest& r) -> Result<llm::LLMResponse> {
    // Echo the conversation line so each answer names its operation.
    auto prompt = r.messages[0]["content"].get<std::string>();
    auto at = prompt.find("user: ");
    return quillora::testing::text_answer(prompt.substr(at, prompt.find('\n', at) - at));
  };
  constexpr int kRuns = 6;
  expected_events = kRuns;
  std::vector<std::future<Result<Json>>> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.push_back(std::async(std::launch::async, [this, i] {
      return run("ConversationTitle", {{"messages", {{{"role", "user"}, {"content", "op" + std::to_string(i)}}}}},
                 "desk-same");
    }));
  for (int i = 0; i < kRuns; ++i) {
    auto a = runs[i].get();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, Json("user: op" + std::to_string(i)));
  }
  auto all = logs();
  ASSERT_EQ(all.size(), static_cast<size_t>(kRuns));
  for (const auto& log : all) {
    auto phases = phases_of(log);
    ASSERT_EQ(phases.size(), 7u) << log;
    // The operation named in the first phase is the one whose answer the final phase holds.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(phases[0].second, m, std::regex("\"content\": \"(op\\d)\"")));
    EXPECT_NE(phases[5].second.find("Content:\nuser: " + m[1].str() + "\n"), std::string::npos) << log;
  }
}

TEST_F(MagicRunner, AdvancedOverrides) {
  struct Row {
    const char* name;
    std::set<LLMProvider> keys;
    const char* type;
    Json context;
    Json overrides;
    const char* model;
    double temperature;  // as sent: the decimal of the 32-bit value
    uint32_t max_tokens;
    const char* resolved;  // the RESOLVED_PARAMETERS phase up to the prompt length
  };
  const Json data = {{"data", 1}};
  const Row rows[] = {
      {"gemini override beats detection", {LLMProvider::Anthropic, LLMProvider::Gemini}, "DataExport", data,
       {{"modelOverride", "gemini-2.5-pro"}}, "gemini-2.5-pro", 0.2, 8000,
       "Model: Gemini(Gemini25Pro)\nTemperature: 0.2\nMax Tokens: 8000\n"},
      {"cap after the phases", {LLMProvider::OpenAI}, "DataExport", data,
       {{"modelOverride", "gpt-4.1"}, {"maxTokensOverride", 100000}}, "gpt-4.1", 0.2, 32000,
       "Model: OpenAI(GPT41)\nTemperature: 0.2\nMax Tokens: 100000\n"},
      {"zero overrides", {LLMProvider::Anthropic}, "DataExport", data,
       {{"temperatureOverride", 0}, {"maxTokensOverride", 0}}, "claude-opus-4-1-20250805", 0.0, 0,
       "Model: Anthropic(ClaudeOpus41)\nTemperature: 0\nMax Tokens: 0\n"},
      {"unknown short id", {LLMProvider::Anthropic}, "PreviewAsDash", {{"conversationId", 1}},
       {{"modelOverride", "claude-opus-4"}, {"maxTokensOverride", 6000}}, "claude-opus-4-1-20250805", 0.5, 6000,
       "Model: Anthropic(ClaudeOpus41)\nTemperature: 0.5\nMax Tokens: 6000\n"},
      {"temperature always sent", {LLMProvider::OpenAI}, "ConversationTitle", kTitleContext,
       {{"modelOverride", "O3"}, {"temperatureOverride", 1}}, "gpt-4.1-mini", 1.0, 100,
       "Model: OpenAI(GPT41Mini)\nTemperature: 1\nMax Tokens: 100\n"},
  };
  model.respond = [](const quillora::testing::ModelRequest&) -> Result<llm::LLMResponse> {
    return quillora::testing::text_answer("answer", {{"c", "x", Json::object()}});
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    model.keys = row.keys;
    size_t before = logs().size();
    auto result = run_advanced(row.type, row.context, row.overrides);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json("answer"));
    auto r = model.requests().back();
    EXPECT_EQ(r.overrides.model, row.model);
    EXPECT_EQ(r.overrides.temperature, row.temperature);
    EXPECT_EQ(r.overrides.max_tokens, row.max_tokens);
    EXPECT_TRUE(r.tools.empty());
    auto all = logs();
    ASSERT_EQ(all.size(), before + 1);
    // The newest file is the one whose INITIAL_CONTEXT names these overrides.
    std::vector<std::pair<std::string, std::string>> phases;
    for (auto& log : all)
      if (log.find("Model Override: " + (row.overrides.contains("modelOverride")
                                             ? "Some(\"" + row.overrides["modelOverride"].get<std::string>() + "\")"
                                             : std::string("None"))) != std::string::npos &&
          log.find(row.resolved) != std::string::npos)
        phases = phases_of(log);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(names_of(phases), (std::vector<std::string>{"INITIAL_CONTEXT", "RESOLVED_PARAMETERS", "USER_PROMPT",
                                                          "API_REQUEST", "API_RESPONSE", "FINAL_OUTPUT"}));
    EXPECT_TRUE(phases[1].second.starts_with(row.resolved)) << phases[1].second;
    EXPECT_EQ(phases[5].second, "Text Response:\nanswer\n");
  }
}

TEST_F(MagicRunner, AdvancedOverrideNeverFallsBackAndArgumentsAreChecked) {
  model.keys = {LLMProvider::Anthropic};
  auto result = run_advanced("ConversationTitle", kTitleContext,
                             {{"modelOverride", "o3"}, {"temperatureOverride", 0.2}, {"maxTokensOverride", 10}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OpenAI API key not configured. Please add your API key in Settings.");
  auto phases = only_log_phases();
  EXPECT_EQ(names_of(phases), (std::vector<std::string>{"INITIAL_CONTEXT", "RESOLVED_PARAMETERS"}));
  EXPECT_TRUE(phases[0].second.starts_with("Operation Type: ConversationTitle\nDesk ID: desk-1\nModel Override: "
                                           "Some(\"o3\")\nTemperature Override: Some(0.2)\nMax Tokens Override: "
                                           "Some(10)\nContext:\n{"));
  EXPECT_EQ(phases[1].second, "Model: OpenAI(O3)\nTemperature: 0.2\nMax Tokens: 10\nSystem Prompt Length: " +
                                  std::to_string(prompts::title.size()) + " chars\n");
  EXPECT_TRUE(model.requests().empty());

  for (Json bad : {Json{{"temperatureOverride", "hot"}}, Json{{"maxTokensOverride", -1}},
                   Json{{"maxTokensOverride", 1.5}}, Json{{"modelOverride", 3}}}) {
    auto refused = run_advanced("ConversationTitle", kTitleContext, bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(bad.begin().key()), std::string::npos) << refused.error();
  }
  EXPECT_EQ(logs().size(), 1u) << "a refused call makes no log file";
}

TEST_F(MagicRunner, AdvancedStructuredOperationUsesTheBriefTools) {
  model.answer_tool("create_bug_report", Json{{"ticketName", "Crash on save"}});
  auto result = run_advanced("AnalyzeBugReport", {{"userFeedback", "x"}, {"toolExecutions", Json::array()}},
                             Json::object());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json(R"({"ticketName":"Crash on save"})"));
  auto r = model.requests().at(0);
  EXPECT_EQ(r.tools.at(0).description, "Generate a structured bug report analysis");
  EXPECT_EQ(r.overrides.temperature, 0.4);
  auto phases = only_log_phases();
  EXPECT_EQ(phases.back().second, "Tool Response (JSON):\n{\n  \"ticketName\": \"Crash on save\"\n}\n");
  EXPECT_EQ(phases.at(3).second, "Provider: Anthropic\nModel: claude-sonnet-4-5-20250929\nTemperature: 0.4\nMax "
                                 "Tokens: 2000\nHas Tools: true\nHas Tool Choice: true\n");
}

TEST(MagicStoredKeys, ReadFromTheSettingsAndTheVault) {
  quillora::testing::TestApp app;
  auto stored = vault::service::store_credential("sk-openai-secret", "openai", "OpenAI key", std::nullopt);
  ASSERT_TRUE(stored) << stored.error();
  auto conn = quillora::testing::test_db();
  ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('openai_api_key_vault_id', ?1)",
                           *stored));
  // The seeded Anthropic and Gemini rows hold the empty text: no key.
  for (auto p : {LLMProvider::Anthropic, LLMProvider::Gemini}) {
    auto key = read_stored_api_key(p);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), std::string(llm::provider_display_name(p)) +
                               " API key not configured. Please add your API key in Settings.");
  }
  auto key = read_stored_api_key(LLMProvider::OpenAI);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "sk-openai-secret");
  EXPECT_EQ(detect_magic_provider(&read_stored_api_key), LLMProvider::OpenAI);

  ASSERT_TRUE(conn.execute("UPDATE app_settings SET value = 'no-such-entry' WHERE key = 'openai_api_key_vault_id'"));
  EXPECT_EQ(read_stored_api_key(LLMProvider::OpenAI).error(),
            "OpenAI API key not configured. Please add your API key in Settings.");
}


// Without a client maker of its own, a magic operation goes to the provider through the real
// client: the stored key, the operation's model settings and the provider's answer or error.
TEST(MagicProviderClients, OperationsReachTheProviderWithTheStoredKey) {
  quillora::testing::TestApp app;
  quillora::testing::EnvVar analytics("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1");
  auto stored = vault::service::store_credential("sk-openai-secret", "openai", "OpenAI key", std::nullopt);
  ASSERT_TRUE(stored) << stored.error();
  auto conn = quillora::testing::test_db();
  ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('openai_api_key_vault_id', ?1)",
                           *stored));
  quillora::testing::ModelMock provider;
  provider.always(200, quillora::testing::canned_provider_answer(LLMProvider::OpenAI));
  auto run = [&] {
    return app.call("execute_magic_operation",
                    {{"operationType", "ConversationTitle"}, {"context", kTitleContext}, {"deskId", "desk-1"}});
  };

  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json("Hello"));
  ASSERT_EQ(provider.count(), 1u);
  auto sent = provider.last();
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-openai-secret");
  EXPECT_FALSE(sent.model.empty()) << sent.body;
  EXPECT_NEAR(sent.json.value("temperature", 0.0), 0.3, 1e-6) << sent.body;
  EXPECT_NE(sent.body.find("Plan a trip"), std::string::npos) << sent.body;

  provider.always(500, R"({"error":{"message":"overloaded"}})");
  answer = run();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Magic operation request failed: ")) << answer.error();
}


// Every kind on every provider, through the real clients, against a mock that refuses what the
// public APIs refuse: each request goes out in its provider's own form and the result comes back.
TEST(MagicOnEveryProvider, EachKindGoesOutInTheProvidersOwnForm) {
  quillora::testing::TestApp app;
  quillora::testing::EnvVar analytics("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1");
  quillora::testing::ModelMock mock;
  // The forced tool's arguments, members out of order as a model may write them.
  mock.forced_input([](const std::string&) { return Json{{"zeta", "z"}, {"alpha", 1}}; });
  int64_t conversation = quillora::testing::add_conversation("desk-1");
  quillora::testing::add_item(conversation, {"user", std::string("Find flights to Oslo")});
  quillora::testing::add_item(conversation, {"assistant", std::string("Here are three.")});
  const Json by_conversation = {{"conversationId", conversation}};
  const std::vector<std::pair<std::string, Json>> kinds{
      {"ConversationTitle", kTitleContext},
      {"DataExport", {{"data", {1, 2}}}},
      {"PreviewAsDash", by_conversation},
      {"AnalyzeBugReport", {{"userFeedback", "x"}, {"toolExecutions", Json::array()}}},
      {"ConversationToComponents", by_conversation},
      {"ConversationToPrompt", by_conversation},
      {"WorkspaceEnrich", {{"server", {{"name", "Search"}}}, {"capabilities", {{"tools", Json::array()}}}}},
  };
  // One provider at a time has a key.
  LLMProvider keyed = LLMProvider::Anthropic;
  MagicServices services = default_services();
  services.api_key = [&keyed](LLMProvider p) -> Result<std::string> {
    if (p != keyed) return fail(std::string("no key"));
    return std::string(p == LLMProvider::Gemini ? "AIzaSyTESTkey0123456789" : "sk-test-key-0123456789");
  };
  app.app->states().manage(std::make_shared<MagicServices>(services));
  for (auto provider : llm::kAllProviders) {
    keyed = provider;
    for (const auto& [kind, context] : kinds) {
      SCOPED_TRACE(std::string(llm::provider_text(provider)) + " " + kind);
      size_t before = mock.count();
      auto result = app.call("execute_magic_operation", {{"operationType", kind}, {"context", context}, {"deskId", "desk-1"}});
      ASSERT_EQ(mock.count(), before + 1);
      auto sent = mock.last();
      ASSERT_EQ(sent.refusal, std::nullopt) << *sent.refusal;
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(sent.provider, provider);
      auto tool = magic_tool_definition(kind);
      if (!tool) {
        EXPECT_EQ(*result, Json("Hello"));
        continue;
      }
      EXPECT_EQ(*result, Json(R"({"alpha":1,"zeta":"z"})"));
      const Json& body = sent.json;
      // The tool's schema reaches the model in the provider's own place.
      const Json schema = Json(tool->definition["input_schema"]);
      switch (provider) {
        case LLMProvider::Anthropic:
          EXPECT_EQ(body["tools"][0]["input_schema"]["required"], schema["required"]);
          EXPECT_EQ(body["tool_choice"], Json::parse(R"({"name":")" + tool->name + R"(","type":"tool"})"));
          break;
        case LLMProvider::Gemini:
          EXPECT_EQ(body["tools"][0]["function_declarations"][0]["parameters"]["required"], schema["required"]);
          break;
        case LLMProvider::OpenAI:
          EXPECT_EQ(body["tools"][0]["type"], "function");
          EXPECT_EQ(body["tools"][0]["function"]["parameters"]["required"], schema["required"]);
          EXPECT_EQ(body["tool_choice"]["function"]["name"], tool->name);
          break;
      }
    }
  }
  EXPECT_TRUE(mock.refusals().empty());
}

// What a provider does wrong ends the run with a clear error, never as a successful empty answer
// or a wait without end.
TEST(MagicProviderFaults, EndTheRunWithAClearError) {
  struct Row {
    const char* name;
    std::string answer;  // empty: the provider never answers
    std::string error;
  };
  const Row rows[] = {
      {"no content", R"({"id":"msg_1","type":"message","role":"assistant","stop_reason":"end_turn"})",
       "Magic operation request failed: Invalid response: \"content\" is missing or not a list"},
      {"content not a list", R"({"id":"msg_1","type":"message","content":"Trip"})",
       "Magic operation request failed: Invalid response: \"content\" is missing or not a list"},
      {"never answers", "", "Magic operation request failed: Anthropic did not answer within 0.3 seconds"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quillora::testing::TestApp app;
    quillora::testing::ModelMock mock;
    if (row.answer.empty())
      mock.hold();
    else
      mock.always(200, row.answer);
    MagicServices services = default_services();
    services.api_key = [](LLMProvider p) -> Result<std::string> {
      if (p != LLMProvider::Anthropic) return fail(std::string("no key"));
      return std::string("sk-ant-test-key-0123");
    };
    services.request_time_limit = std::chrono::milliseconds(300);
    app.app->states().manage(std::make_shared<MagicServices>(services));
    auto result = app.call("execute_magic_operation",
                           {{"operationType", "ConversationTitle"}, {"context", kTitleContext}, {"deskId", "d"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    EXPECT_EQ(mock.count(), 1u);
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(app.home.data_dir() / "magic_logs")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    auto phases = phases_of(quillora::testing::read_file(files[0]));
    EXPECT_EQ(phases.back(), (std::pair<std::string, std::string>{"API_ERROR", row.error}));
  }
}

}  // namespace
