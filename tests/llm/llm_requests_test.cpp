// The provider clients against the loopback model mock: exact requests, answers, errors with their
// kinds, secrets kept out of every text, and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "llm/claude_provider.hpp"
#include "llm/client.hpp"
#include "llm/conversions.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"
#include "support/dropping_peer.hpp"
#include "support/log_capture.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

using namespace quillora;
using namespace quillora::llm;
using quillora::testing::ModelMock;

namespace {

using quillora::testing::json_text;

// Starts the coroutine on the shared runtime's executor and blocks the test thread in get() until
// it finishes. An exception that escapes the coroutine is rethrown here, so it fails the calling
// test. Because it blocks, it does not suit a test that has to act while the call is still in
// flight.
template <typename T>
T run(Task<T> task) {
  return asio::co_spawn(Runtime::global().executor(), std::move(task), asio::use_future).get();
}


// The client is passed by reference into a coroutine. That holds because run() returns only after
// the call has ended, so the client and the request outlive every use of them.
Outcome<LLMResponse> send(LLMClient& c, LLMRequest request) { return run(c.send_message(std::move(request))); }

// Written with "role" first, while the expected bodies show "content" first: the clients send
// members in alphabetical order, whatever order the input had.
const std::vector<Json> kTurn{json_text(R"({"role":"user","content":"Hi"})")};

// The schema has no "additionalProperties". The Anthropic and Gemini bodies carry it as it stands,
// while the OpenAI body gains that member, so this one spec covers both treatments.
const std::vector<ToolSpec> kTools{
    {"search", "Find things", json_text(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")}};

}  // namespace

// Bodies are compared as text, not as parsed values, so member order, number spelling and a stray
// or absent optional member each count as a difference. Changing a default such as a model name or
// token limit means changing the rows here.
TEST(LlmRequests, ExactRequestPerProvider) {
  quillora::testing::TempHome home;
  ModelMock mock;
  const std::string user = R"([{"content":"Hi","role":"user"}])";
  // The three flags say which optional parts of the request are filled in; body is the full text
  // expected on the wire for that combination.
  struct Case {
    LLMProvider provider;
    bool system, tools, choice;
    std::string body;
  };
  const std::string claude_tools =
      R"("tools":[{"description":"Find things","input_schema":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},"name":"search"}])";
  // Left without its closing brace on purpose: each Gemini row appends either "}" or a comma,
  // further members and then the brace.
  const std::string gemini_head = R"({"contents":[{"parts":[{"text":"Hi"}],"role":"USER"}],)"
                                  R"("generationConfig":{"maxOutputTokens":8192,"temperature":0.7,"topK":40,"topP":0.95})";
  const std::string gemini_tools =
      R"("tools":[{"function_declarations":[{"description":"Find things","name":"search","parameters":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"}}]}])";
  const std::string openai_tools =
      R"("tools":[{"function":{"description":"Find things","name":"search","parameters":{"additionalProperties":false,"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"}},"type":"function"}])";
  // The rows pin how a forced tool differs by provider. With tools, Anthropic and OpenAI name it
  // in "tool_choice", where OpenAI otherwise says "auto"; the Gemini body is the same with or
  // without it. Without tools, Anthropic still sends "tool_choice" and OpenAI leaves it out.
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
    // One mock serves all rows, so its answer has to be set again for each provider before the
    // call: each client reads only its own provider's answer format.
    mock.always(200, quillora::testing::canned_provider_answer(c.provider));
    auto client = make_client(c.provider, "sk-test-123");
    // Fields not set below keep their defaults, which is how the rows check that an absent prompt,
    // tool list or forced tool leaves no empty member in the body.
    LLMRequest request{.messages = kTurn};
    if (c.system) request.system_prompt = "Be brief";
    if (c.tools) request.tools = kTools;
    if (c.choice) request.forced_tool = "search";
    auto r = send(*client, request);
    ASSERT_TRUE(r) << r.error().text;
    auto s = mock.last();
    EXPECT_EQ(s.refusal, std::nullopt);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.header("Content-Type"), "application/json");
    switch (c.provider) {
      case LLMProvider::Anthropic:
        EXPECT_EQ(s.path, "/v1/messages");
        EXPECT_EQ(s.header("x-api-key"), "sk-test-123");
        EXPECT_EQ(s.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(s.header("Authorization"), "");
        break;
      case LLMProvider::Gemini:
        EXPECT_EQ(s.path, "/v1beta/models/gemini-2.5-flash:generateContent");
        EXPECT_EQ(s.key_param, "sk-test-123");
        // The two headers are joined so that one comparison covers both: the sum is empty only if
        // each is empty. The Gemini key belongs in the query parameter and in no header.
        EXPECT_EQ(s.header("x-goog-api-key") + s.header("Authorization"), "");
        break;
      case LLMProvider::OpenAI:
        EXPECT_EQ(s.path, "/v1/chat/completions");
        EXPECT_EQ(s.header("Authorization"), "Bearer sk-test-123");
        break;
    }
    // Every canned answer reads the same way.
    EXPECT_EQ(r->content, "Hello");
    // An ASSERT, since the next lines index element 0 and must not run on an empty list.
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->tool_calls[0].name, "search");
    // Compared as a JSON value, so an input left as a string of JSON text would fail here even if
    // its characters matched.
    EXPECT_EQ(r->tool_calls[0].input, json_text(R"({"q":"x"})"));
    EXPECT_FALSE(r->thoughts);
    EXPECT_TRUE(r->raw_response.is_object());
  }
}

// Each row overrides the model, temperature and token limit in that order; an empty optional
// leaves that setting to the client. The same system prompt goes into every request because its
// role is part of what changes with the model.
TEST(LlmRequests, OverridesChangeModelTemperatureAndLimitPerRequest) {
  quillora::testing::TempHome home;
  ModelMock mock;
  struct Case {
    LLMProvider provider;
    RequestOverrides overrides;
    std::string path, body;
  };
  // The model decides more than its own name. For Gemini it moves into the path and is absent from
  // the body. For OpenAI, o3 and o4-mini use "max_completion_tokens" and the "developer" role,
  // where gpt-4.1 uses "max_tokens" and "system". With no limit given, o4-mini gets 100000, not
  // the 32000 that gpt-4.1-mini gets by default.
  for (const auto& c : std::vector<Case>{
           {LLMProvider::Anthropic, {"claude-opus-4-1-20250805", 0.25, 900}, "/v1/messages",
            R"({"max_tokens":900,"messages":[{"content":"Hi","role":"user"}],"model":"claude-opus-4-1-20250805","system":"S","temperature":0.25})"},
           {LLMProvider::Gemini, {"gemini-2.5-pro", 0.25, 900}, "/v1beta/models/gemini-2.5-pro:generateContent",
            R"({"contents":[{"parts":[{"text":"Hi"}],"role":"USER"}],"generationConfig":{"maxOutputTokens":900,"temperature":0.25,"topK":40,"topP":0.95},"systemInstruction":{"parts":[{"text":"S"}]}})"},
           // A reasoning model takes no temperature: neither the client's own nor an override.
           {LLMProvider::OpenAI, {"o3", std::nullopt, 900}, "/v1/chat/completions",
            R"({"max_completion_tokens":900,"messages":[{"content":"S","role":"developer"},{"content":"Hi","role":"user"}],"model":"o3"})"},
           {LLMProvider::OpenAI, {"o3", 0.2, 900}, "/v1/chat/completions",
            R"({"max_completion_tokens":900,"messages":[{"content":"S","role":"developer"},{"content":"Hi","role":"user"}],"model":"o3"})"},
           {LLMProvider::OpenAI, {"o4-mini-2025-04-16", 0.2, std::nullopt}, "/v1/chat/completions",
            R"({"max_completion_tokens":100000,"messages":[{"content":"S","role":"developer"},{"content":"Hi","role":"user"}],"model":"o4-mini-2025-04-16"})"},
           {LLMProvider::OpenAI, {"gpt-4.1", 0.2, 900}, "/v1/chat/completions",
            R"({"max_tokens":900,"messages":[{"content":"S","role":"system"},{"content":"Hi","role":"user"}],"model":"gpt-4.1","temperature":0.2})"},
       }) {
    SCOPED_TRACE(c.overrides.model.value_or(""));
    mock.always(200, quillora::testing::canned_provider_answer(c.provider));
    auto client = make_client(c.provider, "sk-test-123");
    auto r = send(*client, {.messages = kTurn, .system_prompt = "S", .overrides = c.overrides});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(mock.last().path, c.path);
    EXPECT_EQ(mock.last().body, c.body);
  }
  // Dated names count like the plain ones, and the "o" in "gpt-4o" must not match, so looking for
  // that letter anywhere in the name would be wrong.
  EXPECT_TRUE(takes_no_temperature("o1"));
  EXPECT_TRUE(takes_no_temperature("o1-2024-12-17"));
  EXPECT_FALSE(takes_no_temperature("gpt-4o"));
}

TEST(LlmRequests, UnsuccessfulAndMalformedAnswers) {
  quillora::testing::TempHome home;
  ModelMock mock;
  // 3 << 20 is 3,145,728 bytes of "x": a large body that is not JSON, to show that size does not
  // change how the failure is reported.
  const std::string huge(3 << 20, 'x');
  // For a row with an empty error the kind is not looked at, so success rows leave it at its
  // default.
  struct Case {
    LLMProvider provider;
    int status;
    std::string body;
    std::string error;  // empty: succeeds
    ErrorKind kind = ErrorKind::other;
  };
  // The byte 0xFF can't occur in valid UTF-8. It sits inside a string of an otherwise well-formed
  // answer, and the row below expects the call to succeed all the same. The escaped quote after it
  // also ends the hex escape.
  const std::string bad_utf8 = "{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}";
  // The status is judged before the body: anything other than 200 here, 300 and 302 included, is
  // "refused" and quotes the body, while a 200 that can't be used is "invalid". Empty lists differ
  // by provider: an empty "content" or "choices" succeeds, an empty "candidates" is an error.
  for (const auto& c : std::vector<Case>{
           {LLMProvider::Anthropic, 529, R"({"type":"error","error":{"type":"overloaded_error"}})",
            R"(API request failed: {"type":"error","error":{"type":"overloaded_error"}})", ErrorKind::refused},
           // A redirect status with nothing to follow keeps its body for the error text.
           {LLMProvider::Anthropic, 302, "moved nowhere", "API request failed: moved nowhere", ErrorKind::refused},
           {LLMProvider::Anthropic, 200, "not json", "Failed to parse JSON: ", ErrorKind::invalid},
           {LLMProvider::Anthropic, 200, huge, "Failed to parse JSON: ", ErrorKind::invalid},
           {LLMProvider::Anthropic, 200, "", "Failed to parse JSON: ", ErrorKind::invalid},
           // An answer without its content list is no empty answer.
           {LLMProvider::Anthropic, 200, R"({"content":{}})", "Invalid response: \"content\" is missing or not a list",
            ErrorKind::invalid},
           {LLMProvider::Anthropic, 200, R"({"id":"msg_1","type":"message","role":"assistant","stop_reason":"end_turn"})",
            "Invalid response: \"content\" is missing or not a list", ErrorKind::invalid},
           {LLMProvider::Anthropic, 200, R"({"content":[]})", ""},
           {LLMProvider::Anthropic, 200, R"({"content":[{"type":"tool_use","id":"1","name":[]}]})",
            "Tool use block missing name", ErrorKind::invalid},
           {LLMProvider::Anthropic, 200, bad_utf8, ""},
           {LLMProvider::Gemini, 404, "Not Found", "Gemini API error: Not Found", ErrorKind::refused},
           {LLMProvider::Gemini, 300, "choose", "Gemini API error: choose", ErrorKind::refused},
           {LLMProvider::Gemini, 500, "\xff", "Gemini API error: \xEF\xBF\xBD", ErrorKind::refused},
           {LLMProvider::Gemini, 200, "[", "error decoding response body: ", ErrorKind::invalid},
           {LLMProvider::Gemini, 200, R"({"candidates":null})", "No candidates in Gemini response", ErrorKind::invalid},
           {LLMProvider::Gemini, 200, R"({"candidates":[]})", "Empty candidates array in Gemini response",
            ErrorKind::invalid},
           {LLMProvider::Gemini, 200, R"({"candidates":[{"content":[]}]})", "No parts in candidate content",
            ErrorKind::invalid},
           {LLMProvider::Gemini, 200, R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":1}}]}}]})",
            "Function call missing name", ErrorKind::invalid},
           {LLMProvider::OpenAI, 429, R"({"error":{"message":"Rate limit"}})",
            R"(OpenAI API error: {"error":{"message":"Rate limit"}})", ErrorKind::refused},
           {LLMProvider::OpenAI, 200, huge, "error decoding response body: ", ErrorKind::invalid},
           {LLMProvider::OpenAI, 200, R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":[]}]}}]})",
            "Tool call missing id", ErrorKind::invalid},
           {LLMProvider::OpenAI, 200, R"({"choices":[{"message":{"tool_calls":[{"type":"function","id":"a","function":7}]}}]})",
            "Function missing name", ErrorKind::invalid},
           {LLMProvider::OpenAI, 200, R"({"choices":[]})", ""},
       }) {
    // The body is cut to 60 characters to keep the 3 MiB one out of the test output.
    SCOPED_TRACE(std::string(provider_text(c.provider)) + " " + std::to_string(c.status) + " " + c.body.substr(0, 60));
    mock.always(c.status, c.body);
    auto client = make_client(c.provider, "sk-secret-9");
    auto r = send(*client, {.messages = kTurn});
    // A successful result holds no error to inspect, so these rows end here. The streamed error
    // text is evaluated only when the expectation fails.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r);
    // Only the start is compared, because the parse failures go on with the parser's own wording
    // after the prefix.
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text.substr(0, 200);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text.substr(0, 200);
    // Matters for the Gemini 500 row, whose body is the lone byte 0xFF: the error text must carry
    // the replacement character U+FFFD (EF BF BD) in its place.
    EXPECT_TRUE(is_valid_utf8(r.error().text));
    EXPECT_EQ(r.error().text.find("sk-secret-9"), std::string::npos);
  }
}

// A provider that repeats the request (its address with the Gemini key, a header with the other
// keys) in an error body: no form of the key gets past the client.
TEST(LlmRequests, KeysEchoedByTheProviderAreRedacted) {
  quillora::testing::TempHome home;
  ModelMock mock;
  // Contains characters that percent-encoding rewrites, so the plain and encoded forms differ and
  // redacting just one of them would leave the other readable.
  const std::string key = "AIzaSyTEST+/geminiSECRETkey=91";
  const std::string encoded = http::percent_encode(key);
  std::string lower_hex = encoded;  // "%2f" as some servers write it
  // Lowers only the two digits after each percent sign, so "%2F" becomes "%2f" while the key's own
  // capitals stay. Each search starts one past the last sign, so the loop moves on and ends at
  // npos.
  for (size_t at = lower_hex.find('%'); at != std::string::npos; at = lower_hex.find('%', at + 1))
    for (size_t k = at + 1; k < at + 3; ++k) lower_hex[k] = static_cast<char>(std::tolower(lower_hex[k]));
  for (auto p : kAllProviders) {
    SCOPED_TRACE(std::string(provider_text(p)));
    mock.respond_with([&](const ModelMock::Request& r) {
      std::string echo = R"({"error":{"message":"Invalid request to )" + mock.url() + r.path + "?key=" + encoded +
                         " with key " + key + " (" + lower_hex + ")\"}}";
      return ModelMock::Reply{400, echo};
    });
    auto client = make_client(p, key);
    auto r = send(*client, {.messages = kTurn});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::refused);
    // The marker shows that the provider's message still reaches the caller with the key replaced,
    // and was not simply dropped.
    EXPECT_NE(r.error().text.find("[redacted]"), std::string::npos) << r.error().text;
    // These letters need no encoding, so they appear unchanged in all three forms of the key and
    // one search covers them, including a key that was only partly replaced.
    EXPECT_EQ(r.error().text.find("SECRET"), std::string::npos) << r.error().text;
  }
}

TEST(LlmRequests, TransportFailuresNameNeitherAddressNorKey) {
  quillora::testing::TempHome home;
  // Port 1 on loopback is expected to have no listener, so the connection itself fails. The
  // addresses are set before any client is made.
  setenv("QUILLORA_ANTHROPIC_BASE_URL", "http://127.0.0.1:1", 1);
  setenv("QUILLORA_GEMINI_BASE_URL", "http://127.0.0.1:1", 1);
  setenv("QUILLORA_OPENAI_BASE_URL", "http://127.0.0.1:1", 1);
  for (auto p : kAllProviders) {
    auto client = make_client(p, "sk-secret-9");
    auto r = send(*client, {.messages = kTurn});
    ASSERT_FALSE(r);
    // No answer came back, so this is not "refused", which is kept for a provider that replied
    // with an unsuccessful status.
    EXPECT_EQ(r.error().kind, ErrorKind::other);
    EXPECT_EQ(r.error().text.find("sk-secret-9"), std::string::npos) << r.error().text;
    // This word ends the path of the Gemini request, so finding it would mean the address had
    // leaked into the error text.
    EXPECT_EQ(r.error().text.find("generateContent"), std::string::npos) << r.error().text;
    if (p == LLMProvider::Anthropic) {
      EXPECT_TRUE(r.error().text.starts_with("Request failed: ")) << r.error().text;
    }
  }
  // The environment belongs to the whole process; left set, these addresses would carry over to
  // later tests.
  for (const char* v : {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL"})
    unsetenv(v);
}

// A provider whose kept-alive connection is dropped as the next request arrives gets that request
// once: the transport never sends a model request twice.
TEST(LlmRequests, ARequestIsSentOnceWhenAKeptConnectionDrops) {
  quillora::testing::TempHome home;
  for (auto p : kAllProviders) {
    SCOPED_TRACE(std::string(provider_text(p)));
    // Each provider gets its own peer with its own address, so the variables are overwritten on
    // every pass, before the client is made.
    quillora::testing::DroppingPeer peer(quillora::testing::canned_provider_answer(p));
    for (const char* v : {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL"})
      setenv(v, peer.url().c_str(), 1);
    auto client = make_client(p, "sk-test-123");
    // Both calls go through the same client: the first gives it a connection to keep, the second
    // is the one that meets the drop. Both must still succeed.
    for (int i = 0; i < 2; ++i) {
      auto r = send(*client, {.messages = kTurn});
      ASSERT_TRUE(r) << r.error().text;
    }
    // Two calls, two bodies. A third would mean that a request had been sent again.
    EXPECT_EQ(peer.bodies().size(), 2u);
  }
  for (const char* v : {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL"})
    unsetenv(v);
}

TEST(LlmRequests, ATimeLimitEndsTheCallAsTimedOut) {
  quillora::testing::TempHome home;
  ModelMock mock;
  // Answers are held back for the whole test, so only the 200 ms limit can end a call. The result
  // must be "timed_out", distinct from a cancel by the user and from other transport failures.
  mock.hold();
  for (auto p : kAllProviders) {
    SCOPED_TRACE(std::string(provider_text(p)));
    auto client = make_client(p, "sk-test-123");
    auto r = send(*client, {.messages = kTurn, .time_limit = std::chrono::milliseconds(200)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timed_out) << r.error().text;
  }
}

TEST(LlmRequests, CancellationAtEveryWait) {
  quillora::testing::TempHome home;
  // The exchange reports the arrival of the response head: a cancel "while reading the body" is
  // only sent once the client has that head, however late its transfer thread runs.
  log::configure("quillora_tallisen::llm::exchange=debug", "");
  // Resets the log settings in a destructor, because a failed ASSERT returns from the test at once
  // and would skip a plain call at the end.
  struct RestoreLog {
    ~RestoreLog() { log::configure("", ""); }
  } restore_log;
  // The three moments at which a cancel can arrive: before the call starts, while the client waits
  // for the response head, and after the head while the body is still coming.
  enum class When { AlreadySet, AwaitingHead, ReadingBody };
  struct Case {
    LLMProvider provider;
    When when;
    bool cancelled;  // false: the answer comes back
  };
  std::vector<Case> cases;
  for (auto p : kAllProviders) {
    cases.push_back({p, When::AlreadySet, true});
    cases.push_back({p, When::AwaitingHead, true});
    // The providers differ here: the Anthropic client gives up in the middle of a body, while the
    // others read on and return the answer despite the cancel.
    cases.push_back({p, When::ReadingBody, p == LLMProvider::Anthropic});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_text(c.provider)) + " case " + std::to_string(static_cast<int>(c.when)));
    // Created before the call starts, so the line about the response head can't be logged before
    // anyone listens for it.
    quillora::testing::LogCapture log_lines;
    ModelMock mock;
    mock.always(200, quillora::testing::canned_provider_answer(c.provider));
    // AlreadySet holds the head back too: a client that ignored the token and sent its request
    // would wait here, not slip through with an answer.
    mock.hold(c.when == When::ReadingBody ? ModelMock::Hold::InBody : ModelMock::Hold::BeforeHead);
    auto client = make_client(c.provider, "sk-test-123");
    CancellationToken token;
    if (c.when == When::AlreadySet) token.cancel();
    // Spawned directly instead of through send(), which would block: the test thread has to stay
    // free to cancel and to release the mock while the call is pending.
    auto future = asio::co_spawn(Runtime::global().executor(),
                                 client->send_message({.messages = kTurn, .cancel = token}), asio::use_future);
    // Waiting until the mock has the request keeps the cancel from landing earlier, which would
    // only repeat the AlreadySet case.
    if (c.when == When::AwaitingHead) {
      ASSERT_TRUE(mock.wait_requests(1));
    }
    if (c.when == When::ReadingBody) {
      // Both sides are checked: the mock has reached the body, and the client has logged the head.
      // The first alone does not prove the second.
      ASSERT_TRUE(mock.wait_in_body());
      ASSERT_TRUE(log_lines.wait_for("Response head 200"));
    }
    if (c.when != When::AlreadySet) token.cancel();
    if (!c.cancelled) mock.release();  // the client reads on: let the body finish
    auto r = future.get();
    // For a cancelled case the mock must still be holding, so true is compared with true; for a
    // read-on case it was released above, so false with false. This must come before the release
    // below, which would make the check meaningless.
    EXPECT_EQ(c.cancelled, !mock.released());  // a cancelled call never waited for the server
    mock.release();
    if (!c.cancelled) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->content, "Hello");
    } else {
      ASSERT_FALSE(r);
      // The whole text is compared, not a prefix: a cancel reads the same for every provider,
      // without the provider's own error wording in front.
      EXPECT_EQ(r.error().text, kCancelledByUser);
      EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
    }
  }
}
