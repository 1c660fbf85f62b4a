// The provider clients against loopback mocks: exact requests, answers, errors and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "llm/claude_client.hpp"
#include "llm/client.hpp"
#include "llm/conversions.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"
#include "support/log_capture.hpp"
#include "canned_answers.hpp"
#include "support/mock_server.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using namespace quillora::llm;

namespace {

template <typename T>
T run(Task<T> task) {
  return asio::co_spawn(Runtime::global().executor(), std::move(task), asio::use_future).get();
}

Json j(std::string_view text) { return Json::parse(text); }

struct Seen {
  std::string path, key, body;
  httplib::Headers headers;
};

// One mock for all three providers: records each request and answers with the canned reply.
// `hold` keeps the answer back (before the head, or between two halves of the body) until released.
class ProviderMock {
 public:
  enum class Hold { None, BeforeHead, InBody };

  ProviderMock() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.path, req.get_param_value("key"), req.body, req.headers});
      }
      cv_.notify_all();
      if (hold_ == Hold::BeforeHead) wait_released();
      res.status = status_;
      if (hold_ == Hold::InBody) {
        std::string reply = reply_;
        res.set_chunked_content_provider("application/json", [this, reply](size_t, httplib::DataSink& sink) {
          sink.write(reply.data(), reply.size() / 2);
          {
            std::lock_guard lock(mutex_);
            in_body_ = true;
          }
          cv_.notify_all();
          wait_released();
          sink.write(reply.data() + reply.size() / 2, reply.size() - reply.size() / 2);
          sink.done();
          return true;
        });
      } else {
        res.set_content(reply_, "application/json");
      }
    };
    server_.server().Post(R"(/.*)", handler);
    base_ = server_.start();
    setenv("QUILLORA_ANTHROPIC_BASE_URL", base_.c_str(), 1);
    setenv("QUILLORA_GEMINI_BASE_URL", base_.c_str(), 1);
    setenv("QUILLORA_OPENAI_BASE_URL", base_.c_str(), 1);
  }
  ~ProviderMock() {
    release();
    server_.stop();
    for (const char* v : {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL"})
      unsetenv(v);
  }

  void reply(int status, std::string body, Hold hold = Hold::None) {
    status_ = status;
    reply_ = std::move(body);
    hold_ = hold;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // Waits (bounded) until the server has a request, or is inside the body.
  bool wait_for_request() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !seen_.empty(); });
  }
  bool wait_in_body() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return in_body_; });
  }
  Seen last() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  void wait_released() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
  }

  quillora::testing::MockServer server_;
  std::string base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool released_ = false;
  bool in_body_ = false;
  int status_ = 200;
  std::string reply_;
  Hold hold_ = Hold::None;
};


Result<LLMResponse> send(LLMClient& c, std::vector<Json> messages, std::optional<std::vector<Json>> tools = {},
                         std::optional<std::string> system = {}, std::optional<Json> choice = {},
                         CancelReceiver cancel = {}, RequestOverrides overrides = {}) {
  return run(c.send_message(std::move(messages), std::move(tools), std::move(system), std::move(choice),
                            std::move(cancel), std::move(overrides)));
}

const std::vector<ToolSpec> kTools{
    {"search", "Find things", j(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")}};

}  // namespace

TEST(LlmRequests, ExactRequestPerProvider) {
  quillora::testing::TempHome home;
  ProviderMock mock;
  const std::vector<Json> turn{j(R"({"role":"user","content":"Hi"})")};
  const Json choice = j(R"({"type":"tool","name":"search"})");
  const std::string user = R"([{"content":"Hi","role":"user"}])";
  struct Case {
    LLMProvider provider;
    bool system, tools, choice;
    std::string body;
  };
  const std::string claude_tools =
      R"("tools":[{"description":"Find things","input_schema":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},"name":"search"}])";
  const std::string gemini_head = R"({"contents":[{"parts":[{"text":"Hi"}],"role":"USER"}],)"
                                  R"("generationConfig":{"maxOutputTokens":8192,"temperature":0.7,"topK":40,"topP":0.95})";
  const std::string gemini_tools =
      R"("tools":[{"function_declarations":[{"description":"Find things","name":"search","parameters":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"}}]}])";
  const std::string openai_tools =
      R"("tools":[{"function":{"description":"Find things","name":"search","parameters":{"additionalProperties":false,"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"}},"type":"function"}])";
  for (const auto& c : std::vector<Case>{
           {LLMProvider::Anthropic, false, false, false,
            R"({"max_tokens":4096,"messages":)" + user + R"(,"model":"claude-sonnet-4-20250514"})"},
           {LLMProvider::Anthropic, true, false, false,
            R"({"max_tokens":4096,"messages":)" + user + R"(,"model":"claude-sonnet-4-20250514","system":"Be brief"})"},
           {LLMProvider::Anthropic, false, true, false,
            R"({"max_tokens":4096,"messages":)" + user + R"(,"model":"claude-sonnet-4-20250514",)" + claude_tools + "}"},
           {LLMProvider::Anthropic, false, true, true,
            R"({"max_tokens":4096,"messages":)" + user + R"(,"model":"claude-sonnet-4-20250514","tool_choice":{"name":"search","type":"tool"},)" +
                claude_tools + "}"},
           {LLMProvider::Anthropic, false, false, true,
            R"({"max_tokens":4096,"messages":)" + user + R"(,"model":"claude-sonnet-4-20250514","tool_choice":{"name":"search","type":"tool"}})"},
           {LLMProvider::Gemini, false, false, false, gemini_head + "}"},
           {LLMProvider::Gemini, true, false, false, gemini_head + R"(,"systemInstruction":{"parts":[{"text":"Be brief"}]}})"},
           {LLMProvider::Gemini, false, true, false, gemini_head + "," + gemini_tools + "}"},
           {LLMProvider::Gemini, false, true, true, gemini_head + "," + gemini_tools + "}"},
           {LLMProvider::OpenAI, false, false, false,
            R"({"max_tokens":32000,"messages":)" + user + R"(,"model":"gpt-4.1-mini","temperature":0.7})"},
           {LLMProvider::OpenAI, true, false, false,
            R"({"max_tokens":32000,"messages":[{"content":"Be brief","role":"system"},{"content":"Hi","role":"user"}],"model":"gpt-4.1-mini","temperature":0.7})"},
           {LLMProvider::OpenAI, false, true, false,
            R"({"max_tokens":32000,"messages":)" + user + R"(,"model":"gpt-4.1-mini","temperature":0.7,"tool_choice":"auto",)" +
                openai_tools + "}"},
           {LLMProvider::OpenAI, false, true, true,
            R"({"max_tokens":32000,"messages":)" + user +
                R"(,"model":"gpt-4.1-mini","temperature":0.7,"tool_choice":{"function":{"name":"search"},"type":"function"},)" +
                openai_tools + "}"},
           {LLMProvider::OpenAI, false, false, true,
            R"({"max_tokens":32000,"messages":)" + user + R"(,"model":"gpt-4.1-mini","temperature":0.7})"},
       }) {
    SCOPED_TRACE(std::string(provider_text(c.provider)) + (c.system ? " system" : "") + (c.tools ? " tools" : "") +
                 (c.choice ? " choice" : ""));
    mock.reply(200, quillora::testing::canned_provider_answer(c.provider));
    auto client = make_client(c.provider, "sk-test-123");
    std::optional<std::vector<Json>> tools;
    if (c.tools) tools = client->convert_tools(kTools);
    auto r = send(*client, turn, tools, c.system ? std::optional<std::string>("Be brief") : std::nullopt,
                  c.choice ? std::optional<Json>(choice) : std::nullopt);
    ASSERT_TRUE(r) << r.error();
    Seen s = mock.last();
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.headers.find("Content-Type")->second, "application/json");
    switch (c.provider) {
      case LLMProvider::Anthropic:
        EXPECT_EQ(s.path, "/v1/messages");
        EXPECT_EQ(s.headers.find("x-api-key")->second, "sk-test-123");
        EXPECT_EQ(s.headers.find("anthropic-version")->second, "2023-06-01");
        EXPECT_EQ(s.headers.count("Authorization"), 0u);
        break;
      case LLMProvider::Gemini:
        EXPECT_EQ(s.path, "/v1beta/models/gemini-2.5-flash:generateContent");
        EXPECT_EQ(s.key, "sk-test-123");
        EXPECT_EQ(s.headers.count("x-goog-api-key") + s.headers.count("Authorization"), 0u);
        break;
      case LLMProvider::OpenAI:
        EXPECT_EQ(s.path, "/v1/chat/completions");
        EXPECT_EQ(s.headers.find("Authorization")->second, "Bearer sk-test-123");
        break;
    }
    // Every canned answer reads the same way.
    EXPECT_EQ(r->content, "Hello");
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->tool_calls[0].name, "search");
    EXPECT_EQ(r->tool_calls[0].input, j(R"({"q":"x"})"));
    EXPECT_FALSE(r->thoughts);
    EXPECT_TRUE(r->raw_response.is_object());
  }
}

TEST(LlmRequests, OverridesChangeModelTemperatureAndLimitPerRequest) {
  quillora::testing::TempHome home;
  ProviderMock mock;
  const std::vector<Json> turn{j(R"({"role":"user","content":"Hi"})")};
  struct Case {
    LLMProvider provider;
    RequestOverrides overrides;
    std::string path, body;
  };
  for (const auto& c : std::vector<Case>{
           {LLMProvider::Anthropic, {"claude-opus-4-1-20250805", 0.25, 900}, "/v1/messages",
            R"({"max_tokens":900,"messages":[{"content":"Hi","role":"user"}],"model":"claude-opus-4-1-20250805","system":"S","temperature":0.25})"},
           {LLMProvider::Gemini, {"gemini-2.5-pro", 0.25, 900}, "/v1beta/models/gemini-2.5-pro:generateContent",
            R"({"contents":[{"parts":[{"text":"Hi"}],"role":"USER"}],"generationConfig":{"maxOutputTokens":900,"temperature":0.25,"topK":40,"topP":0.95},"systemInstruction":{"parts":[{"text":"S"}]}})"},
           {LLMProvider::OpenAI, {"o3", std::nullopt, 900}, "/v1/chat/completions",
            R"({"max_completion_tokens":900,"messages":[{"content":"S","role":"developer"},{"content":"Hi","role":"user"}],"model":"o3","temperature":0.7})"},
       }) {
    mock.reply(200, quillora::testing::canned_provider_answer(c.provider));
    auto client = make_client(c.provider, "k");
    auto r = send(*client, turn, std::nullopt, "S", std::nullopt, {}, c.overrides);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(mock.last().path, c.path);
    EXPECT_EQ(mock.last().body, c.body);
  }
}

TEST(LlmRequests, UnsuccessfulAndMalformedAnswers) {
  quillora::testing::TempHome home;
  ProviderMock mock;
  const std::vector<Json> turn{j(R"({"role":"user","content":"Hi"})")};
  const std::string huge(3 << 20, 'x');
  struct Case {
    LLMProvider provider;
    int status;
    std::string body;
    std::string error;  // empty: succeeds
  };
  const std::string bad_utf8 = "{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}";
  for (const auto& c : std::vector<Case>{
           {LLMProvider::Anthropic, 529, R"({"type":"error","error":{"type":"overloaded_error"}})",
            R"(API request failed: {"type":"error","error":{"type":"overloaded_error"}})"},
           {LLMProvider::Anthropic, 200, "not json", "Failed to parse JSON: "},
           {LLMProvider::Anthropic, 200, huge, "Failed to parse JSON: "},
           {LLMProvider::Anthropic, 200, "", "Failed to parse JSON: "},
           {LLMProvider::Anthropic, 200, R"({"content":{}})", ""},
           {LLMProvider::Anthropic, 200, R"({"content":[{"type":"tool_use","id":"1","name":[]}]})", "Tool use block missing name"},
           {LLMProvider::Anthropic, 200, bad_utf8, ""},
           {LLMProvider::Gemini, 404, "Not Found", "Gemini API error: Not Found"},
           {LLMProvider::Gemini, 500, "\xff", "Gemini API error: \xEF\xBF\xBD"},
           {LLMProvider::Gemini, 200, "[", "error decoding response body: "},
           {LLMProvider::Gemini, 200, R"({"candidates":null})", "No candidates in Gemini response"},
           {LLMProvider::Gemini, 200, R"({"candidates":[]})", "Empty candidates array in Gemini response"},
           {LLMProvider::Gemini, 200, R"({"candidates":[{"content":[]}]})", "No parts in candidate content"},
           {LLMProvider::Gemini, 200, R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":1}}]}}]})",
            "Function call missing name"},
           {LLMProvider::OpenAI, 429, R"({"error":{"message":"Rate limit"}})", R"(OpenAI API error: {"error":{"message":"Rate limit"}})"},
           {LLMProvider::OpenAI, 200, huge, "error decoding response body: "},
           {LLMProvider::OpenAI, 200, R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":[]}]}}]})",
            "Tool call missing id"},
           {LLMProvider::OpenAI, 200, R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":"a","function":7}]}}]})",
            "Function missing name"},
           {LLMProvider::OpenAI, 200, R"({"choices":[]})", ""},
       }) {
    SCOPED_TRACE(std::string(provider_text(c.provider)) + " " + std::to_string(c.status) + " " + c.body.substr(0, 60));
    mock.reply(c.status, c.body);
    auto client = make_client(c.provider, "sk-secret-9");
    auto r = send(*client, turn);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error().substr(0, 200);
    EXPECT_TRUE(is_valid_utf8(r.error()));
    EXPECT_EQ(r.error().find("sk-secret-9"), std::string::npos);
  }
}

TEST(LlmRequests, TransportFailuresNameNeitherAddressNorKey) {
  quillora::testing::TempHome home;
  setenv("QUILLORA_ANTHROPIC_BASE_URL", "http://127.0.0.1:1", 1);
  setenv("QUILLORA_GEMINI_BASE_URL", "http://127.0.0.1:1", 1);
  setenv("QUILLORA_OPENAI_BASE_URL", "http://127.0.0.1:1", 1);
  for (auto p : kAllProviders) {
    auto client = make_client(p, "sk-secret-9");
    auto r = send(*client, {j(R"({"role":"user","content":"Hi"})")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("sk-secret-9"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("generateContent"), std::string::npos) << r.error();
    if (p == LLMProvider::Anthropic) {
      EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
    }
  }
  for (const char* v : {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL"})
    unsetenv(v);
}

TEST(LlmRequests, CancellationAtEveryWait) {
  quillora::testing::TempHome home;
  // The exchange reports the arrival of the response head: a cancel "while reading the body" is
  // only sent once the client has that head, however late its transfer thread runs.
  log::configure("quillora_tallisen::llm::exchange=debug", "");
  struct RestoreLog {
    ~RestoreLog() { log::configure("", ""); }
  } restore_log;
  const std::vector<Json> turn{j(R"({"role":"user","content":"Hi"})")};
  enum class When { AlreadySet, AwaitingHead, ReadingBody, SenderDropped };
  struct Case {
    LLMProvider provider;
    When when;
    std::string error;  // empty: the answer comes back
  };
  std::vector<Case> cases;
  for (auto p : kAllProviders) {
    cases.push_back({p, When::AlreadySet, kCancelledByUser});
    cases.push_back({p, When::AwaitingHead, kCancelledByUser});
    cases.push_back({p, When::SenderDropped, kUnexpectedCancel});
    cases.push_back({p, When::ReadingBody, p == LLMProvider::Anthropic ? kCancelledByUser : ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_text(c.provider)) + " case " + std::to_string(static_cast<int>(c.when)));
    quillora::testing::LogCapture log_lines;
    ProviderMock mock;
    mock.reply(200, quillora::testing::canned_provider_answer(c.provider),
               c.when == When::ReadingBody ? ProviderMock::Hold::InBody : ProviderMock::Hold::BeforeHead);
    auto client = make_client(c.provider, "k");
    auto [sender, receiver] = cancel_channel();
    std::optional<CancelSender> owned(std::move(sender));
    if (c.when == When::AlreadySet) owned->send(true);
    auto future = asio::co_spawn(Runtime::global().executor(),
                                 client->send_message(turn, std::nullopt, std::nullopt, std::nullopt, receiver),
                                 asio::use_future);
    if (c.when == When::AwaitingHead || c.when == When::SenderDropped) {
      ASSERT_TRUE(mock.wait_for_request());
    }
    if (c.when == When::ReadingBody) {
      ASSERT_TRUE(mock.wait_in_body());
      ASSERT_TRUE(log_lines.wait_for("Response head 200"));
    }
    if (c.when == When::SenderDropped)
      owned.reset();
    else if (c.when != When::AlreadySet)
      owned->send(true);
    if (c.error.empty()) mock.release();  // the client reads on: let the body finish
    auto r = future.get();
    EXPECT_EQ(c.error.empty(), mock.released());  // a cancelled call never waited for the server
    mock.release();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->content, "Hello");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(LlmRequests, TokenOfAnInteractionCancelsAsTheUser) {
  quillora::testing::TempHome home;
  ProviderMock mock;
  mock.reply(200, quillora::testing::canned_provider_answer(LLMProvider::OpenAI), ProviderMock::Hold::BeforeHead);
  CancellationToken token;
  auto client = make_client(LLMProvider::OpenAI, "k");
  auto future = asio::co_spawn(Runtime::global().executor(),
                               client->send_message({j(R"({"role":"user","content":"Hi"})")}, std::nullopt,
                                                    std::nullopt, std::nullopt, CancelReceiver::watching(token)),
                               asio::use_future);
  ASSERT_TRUE(mock.wait_for_request());
  token.cancel();
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCancelledByUser);
}
