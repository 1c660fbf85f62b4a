#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "llm/key_validation.hpp"
#include "runtime/process.hpp"
#include "settings_fixture.hpp"
#include "support/model_mock.hpp"

using namespace quillora;
using quillora::testing::kAnthropicKey;
using quillora::testing::kGeminiKey;
using quillora::testing::kOpenAIKey;
using quillora::testing::ModelMock;

namespace {

// Answers in each provider's real wire form, as its SDK reads them.
const char* kAnthropicOk =
    R"({"id":"msg_01TestValidation","type":"message","role":"assistant","model":"claude-3-7-sonnet-20250219",)"
    R"("content":[{"type":"text","text":"Hello"}],"stop_reason":"max_tokens","stop_sequence":null,)"
    R"("usage":{"input_tokens":8,"output_tokens":1}})";
const char* kGeminiOk =
    R"({"candidates":[{"content":{"parts":[{"text":"Hello"}],"role":"model"},"finishReason":"MAX_TOKENS","index":0}],)"
    R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2},)"
    R"("modelVersion":"gemini-2.5-flash","responseId":"resp-test-1"})";
const char* kOpenAIOk =
    R"({"id":"chatcmpl-test1","object":"chat.completion","created":1765800000,"model":"gpt-4o-2024-08-06",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello","refusal":null},"logprobs":null,)"
    R"("finish_reason":"length"}],"usage":{"prompt_tokens":8,"completion_tokens":1,"total_tokens":9}})";
const char* kAnthropicUnauthorized =
    R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
const char* kGeminiKeyInvalid =
    R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT",)"
    R"("details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID",)"
    R"("domain":"googleapis.com","metadata":{"service":"generativelanguage.googleapis.com"}}]}})";
const char* kOpenAIUnauthorized =
    R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,)"
    R"("code":"invalid_api_key"}})";

const char* kAnthropicPath = "/v1/messages";
const char* kGeminiPath = "/v1beta/models/gemini-2.5-flash:generateContent";
const char* kOpenAIPath = "/v1/chat/completions";

using Seen = quillora::testing::ModelMock::Request;
constexpr const char* kBaseVars[] = {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL",
                                     "QUILLORA_OPENAI_BASE_URL"};

class KeyValidation : public quillora::testing::SettingsTest {
 protected:
  Result<Json> validate(const std::string& provider, const std::string& key) {
    return app.call("validate_llm_api_key", {{"provider", provider}, {"apiKey", key}});
  }
  std::string refusal(const std::string& provider, const std::string& key) {
    auto r = validate(provider, key);
    EXPECT_FALSE(r) << provider << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  static void expect_no_secret(const std::string& text, const std::string& key) {
    EXPECT_EQ(text.find(key.substr(4)), std::string::npos) << text;
    EXPECT_EQ(text.find("key="), std::string::npos) << text;
    EXPECT_EQ(text.find("/v1"), std::string::npos) << text;
  }
};

TEST_F(KeyValidation, SendsExactlyTheMinimalRequestOfEachProvider) {
  ModelMock mock;
  mock.always(200, kAnthropicOk);
  EXPECT_EQ(validate("anthropic", kAnthropicKey).value(), Json(true));
  mock.always(200, kGeminiOk);
  EXPECT_EQ(validate("gemini", kGeminiKey).value(), Json(true));
  mock.always(200, kOpenAIOk);
  EXPECT_EQ(validate("openai", kOpenAIKey).value(), Json(true));

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, kAnthropicPath);
  EXPECT_EQ(seen[0].header("x-api-key"), kAnthropicKey);
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"claude-3-7-sonnet-latest"})");

  EXPECT_EQ(seen[1].target, std::string(kGeminiPath) + "?key=" + kGeminiKey);
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("x-goog-api-key"), "");
  EXPECT_EQ(seen[1].body,
            R"({"contents":[{"parts":[{"text":"Hi"}],"role":"USER"}],"generationConfig":{"maxOutputTokens":1}})");

  EXPECT_EQ(seen[2].target, kOpenAIPath);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + kOpenAIKey);
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4o"})");
}

TEST_F(KeyValidation, GeminiKeyIsPercentEncodedInTheQuery) {
  ModelMock mock;
  const std::string key = "AIzaSECRET/+&=?# %x";
  EXPECT_TRUE(validate("gemini", key));
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, std::string(kGeminiPath) + "?key=AIzaSECRET%2F%2B%26%3D%3F%23%20%25x");
  EXPECT_EQ(seen[0].key_param, key);
}

TEST_F(KeyValidation, EveryStatusMapsToItsText) {
  ModelMock mock;
  struct Case {
    const char* provider;
    int status;
    std::string body;
    std::string expected;
  };
  const std::string gemini_400 = R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})";
  const Case cases[] = {
      {"anthropic", 400, "bad", "API validation failed: 400 Bad Request - bad"},
      {"anthropic", 401, kAnthropicUnauthorized, "Invalid API key"},
      {"anthropic", 403, "x", "API key does not have sufficient permissions"},
      {"anthropic", 429, "x", "Rate limit exceeded. Please try again later."},
      {"anthropic", 500, "", "API validation failed: 500 Internal Server Error - "},
      {"anthropic", 529, "overloaded", "API validation failed: 529 <unknown status code> - overloaded"},
      // A redirect status with nothing to follow keeps its body.
      {"anthropic", 302, "moved", "API validation failed: 302 Found - moved"},
      {"openai", 300, "choose", "API validation failed: 300 Multiple Choices - choose"},
      {"openai", 400, "bad", "API validation failed: 400 Bad Request - bad"},
      {"openai", 401, kOpenAIUnauthorized, "Invalid API key"},
      {"openai", 403, "x", "API key does not have sufficient permissions"},
      {"openai", 429, "x", "Rate limit exceeded. Please try again later."},
      {"openai", 404, "no", "API validation failed: 404 Not Found - no"},
      {"gemini", 400, kGeminiKeyInvalid, "Invalid API key"},
      {"gemini", 400, gemini_400, "Bad request: " + gemini_400},
      {"gemini", 401, "who", "API validation failed: 401 Unauthorized - who"},
      {"gemini", 403, "x", "API key does not have sufficient permissions"},
      {"gemini", 429, "x", "Rate limit exceeded. Please try again later."},
      {"gemini", 503, "", "API validation failed: 503 Service Unavailable - "},
      {"gemini", 418, "tea", "API validation failed: 418 I'm a teapot - tea"},
      // An answer that repeats the request address hands back the key it carries: it goes.
      {"gemini", 400, "no such model at /v1beta?key=" + kGeminiKey + " (" + kGeminiKey + ")",
       "Bad request: no such model at /v1beta?key=[redacted] ([redacted])"},
  };
  const std::map<std::string, std::string> keys = {
      {"anthropic", kAnthropicKey}, {"gemini", kGeminiKey}, {"openai", kOpenAIKey}};
  for (const Case& c : cases) {
    mock.always(c.status, c.body);
    EXPECT_EQ(refusal(c.provider, keys.at(c.provider)), c.expected) << c.provider << " " << c.status;
  }
  mock.always(204, "");
  EXPECT_EQ(validate("openai", kOpenAIKey).value(), Json(true));  // any 2xx
}

TEST_F(KeyValidation, ASuccessfulStatusAnswersWithoutWaitingForTheBody) {
  ModelMock mock;
  mock.hold(ModelMock::Hold::InBody);
  const std::pair<const char*, std::string> cases[] = {
      {"anthropic", kAnthropicKey}, {"gemini", kGeminiKey}, {"openai", kOpenAIKey}};
  for (const auto& [provider, key] : cases) EXPECT_EQ(validate(provider, key).value(), Json(true)) << provider;
  // The answers' bodies were still held back when the checks returned.
  EXPECT_FALSE(mock.body_finished());
  EXPECT_EQ(mock.count(), 3u);
}

TEST_F(KeyValidation, KeysRefusedBeforeAnyRequest) {
  ModelMock mock;
  struct Case {
    const char* provider;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"anthropic", "", "Invalid API key format for Anthropic"},
      {"gemini", "", "Invalid API key format for Google Gemini"},
      {"openai", "", "Invalid API key format for OpenAI"},
      {"anthropic", "sk-proj-SECRETxyz", "Invalid API key format for Anthropic"},
      {"gemini", " AIzaSECRET", "Invalid API key format for Google Gemini"},
      // A line break or NUL could start a header of its own; refused whichever way the key travels.
      {"anthropic", kAnthropicKey + "\r\nX-Injected: 1",
       "Failed to validate API key: the key contains a line break or NUL character"},
      {"openai", kOpenAIKey + "\n", "Failed to validate API key: the key contains a line break or NUL character"},
      {"gemini", kGeminiKey + std::string(1, '\0'),
       "Failed to validate API key: the key contains a line break or NUL character"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.provider, c.key), c.expected) << c.provider;
  EXPECT_TRUE(mock.requests().empty());
  // An Anthropic key passes the OpenAI check; the OpenAI answer decides.
  mock.always(401, kOpenAIUnauthorized);
  EXPECT_EQ(refusal("openai", kAnthropicKey), "Invalid API key");
}

// A free loopback port with nothing listening on it.
TEST_F(KeyValidation, UnreachablePeerIsReportedWithoutAddressOrKey) {
  // Port 1 is privileged: no test peer can be listening there (a freed ephemeral port could be
  // taken by a peer of another test running at the same time).
  std::string url = "http://127.0.0.1:1";
  for (const char* var : kBaseVars) setenv(var, url.c_str(), 1);
  const std::pair<const char*, std::string> cases[] = {
      {"gemini", kGeminiKey}, {"anthropic", kAnthropicKey}, {"openai", kOpenAIKey}};
  for (const auto& [provider, key] : cases) {
    std::string e = refusal(provider, key);
    EXPECT_TRUE(e.starts_with("Failed to validate API key: ")) << e;
    EXPECT_GT(e.size(), std::string("Failed to validate API key: ").size());
    expect_no_secret(e, key);
  }
  for (const char* var : kBaseVars) unsetenv(var);
}

// A peer that takes the request and never answers; it hangs up only when told to.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      int conn = accept(listener_, nullptr, nullptr);
      char buf[4096];
      ssize_t n = conn >= 0 ? read(conn, buf, sizeof buf) : -1;
      std::unique_lock l(mutex_);
      got_request_ = n > 0;
      cv_.notify_all();
      cv_.wait(l, [&] { return hang_up_; });
      if (conn >= 0) close(conn);
    });
  }
  ~SilentPeer() {
    hang_up();
    thread_.join();
    close(listener_);
  }
  bool wait_for_request() {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return got_request_; });
  }
  void hang_up() {
    std::lock_guard l(mutex_);
    hang_up_ = true;
    cv_.notify_all();
  }
  const std::string& url() const { return url_; }

 private:
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool got_request_ = false, hang_up_ = false;
};

TEST_F(KeyValidation, SilentPeerKeepsTheCallWaitingUntilItHangsUp) {
  SilentPeer peer;
  setenv("QUILLORA_GEMINI_BASE_URL", peer.url().c_str(), 1);
  auto call = std::async(std::launch::async, [&] { return validate("gemini", kGeminiKey); });
  ASSERT_TRUE(peer.wait_for_request());
  // No request time-out: the call is still waiting while the connection stays open.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  peer.hang_up();
  auto r = call.get();
  unsetenv("QUILLORA_GEMINI_BASE_URL");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to validate API key: ")) << r.error();
  expect_no_secret(r.error(), kGeminiKey);
}

// What the provider's official SDK makes of the mock's answer.
Json sdk_reading(const std::string& provider, const std::string& base_url, const std::string& key) {
  setenv("QT_TEST_API_KEY", key.c_str(), 1);
  auto out = process::run_capture(
      {"/usr/bin/env", "node", std::string(QT_SOURCE_DIR) + "/tests/peers/sdk_accepts.mjs", provider, base_url},
      std::chrono::seconds(60));
  unsetenv("QT_TEST_API_KEY");
  if (!out) return Json{{"run", out.error()}};
  auto j = parse_json(out->out);
  return j ? *j : Json{{"stdout", out->out}, {"stderr", out->err}};
}

TEST_F(KeyValidation, OfficialSdksAcceptTheMocksAnswers) {
  ModelMock mock;
  struct Case {
    const char* provider;
    std::string key;
    const char* ok_body;
    int error_status;
    const char* error_body;
    const char* error_class;
  };
  const Case cases[] = {
      {"anthropic", kAnthropicKey, kAnthropicOk, 401, kAnthropicUnauthorized, "AuthenticationError"},
      {"gemini", kGeminiKey, kGeminiOk, 400, kGeminiKeyInvalid, "ApiError"},
      {"openai", kOpenAIKey, kOpenAIOk, 401, kOpenAIUnauthorized, "AuthenticationError"},
  };
  for (const Case& c : cases) {
    mock.always(200, c.ok_body);
    EXPECT_EQ(sdk_reading(c.provider, mock.url(), c.key), Json({{"ok", true}, {"text", "Hello"}})) << c.provider;
    mock.always(c.error_status, c.error_body);
    Json e = sdk_reading(c.provider, mock.url(), c.key);
    EXPECT_EQ(e.value("ok", true), false) << c.provider << e.dump();
    EXPECT_EQ(e.value("status", Json()), Json(c.error_status)) << c.provider << e.dump();
    EXPECT_EQ(e.value("error", ""), c.error_class) << c.provider << e.dump();
  }
  // The SDKs reached the same paths as our own requests.
  for (const Seen& s : mock.requests()) {
    EXPECT_TRUE(s.path == kAnthropicPath || s.path == kGeminiPath || s.path == kOpenAIPath) << s.path;
  }
}

}  // namespace
