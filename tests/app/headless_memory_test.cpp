// Memory of the headless process around a large answer: a 60 MB model answer is held a few times at
// most on its way (read, parsed, answered), and once it is written out its memory goes back to the
// system. Both are ratios to the answer's size, which no load on the machine changes.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "support/bridge_process.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

using quillora::testing::BridgeProcess;
using quillora::testing::ModelMock;
using quillora::testing::TempHome;

namespace {

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
long status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field + ":") {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

// Resets the process's peak so that the next one counts from now.
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace

TEST(HeadlessMemory, ALargeModelAnswerIsGivenBackOnceWritten) {
  constexpr size_t kAnswerBytes = 60u * 1000u * 1000u;
  // The model's text: plain letters and spaces, so that its JSON form has the same size.
  std::string text(kAnswerBytes, 'a');
  for (size_t i = 79; i < text.size(); i += 80) text[i] = ' ';
  std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4.1-mini","choices":[{"index":0,)"
                     R"("message":{"role":"assistant","content":")" + text +
                     R"(","refusal":null},"finish_reason":"stop","logprobs":null}],)"
                     R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  text = {};
  ModelMock provider(false);
  provider.always(200, std::move(body));
  TempHome home;
  auto env = home.env();
  env["QUILLORA_OPENAI_BASE_URL"] = provider.url();
  env["QUILLORA_ANALYTICS_URL"] = "http://127.0.0.1:1";
  BridgeProcess bridge(env);
  ASSERT_TRUE(bridge.call("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}}).contains("ok"));
  auto key = bridge.call("set_llm_api_key", {{"provider", "openai"}, {"apiKey", "sk-test-0123456789abcdefghij"}});
  ASSERT_TRUE(key.contains("ok")) << key.dump();

  long rss_before = status_kib(bridge.pid(), "VmRSS");
  reset_peak(bridge.pid());
  ASSERT_LE(status_kib(bridge.pid(), "VmHWM"), rss_before + 4096) << "the peak could not be reset";
  bridge.send({{"id", 900},
               {"cmd", "execute_magic_operation"},
               {"args",
                {{"operationType", "ConversationTitle"},
                 {"context", {{"messages", BridgeProcess::Json::array({{{"role", "user"}, {"content", "Plan a trip"}}})}}},
                 {"deskId", "desk-1"}}}});
  // Only a hang ends this wait: the answer takes what moving 60 MB a few times takes.
  auto reply = bridge.wait_answer(900, std::chrono::minutes(5));
  ASSERT_TRUE(reply) << "no answer";
  auto& answer = *reply;
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
  EXPECT_TRUE(provider.refusals().empty());
  EXPECT_GE(answer["ok"].get_ref<const std::string&>().size(), kAnswerBytes - 100);
  long peak = status_kib(bridge.pid(), "VmHWM");
  long rss_after = status_kib(bridge.pid(), "VmRSS");
  double answer_kib = kAnswerBytes / 1024.0;
  double peak_ratio = (peak - rss_before) / answer_kib;
  ::testing::Test::RecordProperty("peak_over_answer_size", std::to_string(peak_ratio));
  std::cout << "peak " << (peak - rss_before) / 1024 << " MiB over the " << rss_before / 1024
            << " MiB before: " << peak_ratio << " times the answer's size" << std::endl;
  // Received, parsed and written, the text is never held more than three times at once.
  EXPECT_LE(peak_ratio, 3.0) << "the answer was copied on its way";
  // Once the answer is out, its memory is the system's again.
  EXPECT_LE(rss_after - rss_before, 0.25 * answer_kib) << "kept " << rss_after - rss_before << " KiB";
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text().substr(0, 2000);
}
