// Memory of the headless process around a large answer: a 60 MB model answer is held a few times at
// most on its way (read, parsed, answered; in a chat turn also stored and sent to the page as an
// event), and once it is written out its memory goes back to the system. Both are ratios to the
// answer's size, which no load on the machine changes.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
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

constexpr size_t kAnswerBytes = 60u * 1000u * 1000u;

// An OpenAI answer whose text is kAnswerBytes of plain letters and spaces, so that its JSON form
// has the same size.
std::string large_openai_answer() {
  std::string text(kAnswerBytes, 'a');
  for (size_t i = 79; i < text.size(); i += 80) text[i] = ' ';
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4.1-mini","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" + text +
         R"(","refusal":null},"finish_reason":"stop","logprobs":null}],)"
         R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
}

// A headless program with a user and an OpenAI key, answered by a mock that gives the large answer.
struct LargeAnswerSession {
  ModelMock provider{false};
  TempHome home;
  std::optional<BridgeProcess> bridge;
  long rss_before = 0;

  LargeAnswerSession() {
    provider.always(200, large_openai_answer());
    auto env = home.env();
    env["QUILLORA_OPENAI_BASE_URL"] = provider.url();
    env["QUILLORA_ANALYTICS_URL"] = "http://127.0.0.1:1";
    bridge.emplace(env);
  }
  void sign_in() {
    ASSERT_TRUE(bridge->call("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}}).contains("ok"));
    auto key = bridge->call("set_llm_api_key", {{"provider", "openai"}, {"apiKey", "sk-test-0123456789abcdefghij"}});
    ASSERT_TRUE(key.contains("ok")) << key.dump();
  }
  // The resident size now, with the peak counted from here.
  void start_measuring() {
    rss_before = status_kib(bridge->pid(), "VmRSS");
    reset_peak(bridge->pid());
    ASSERT_LE(status_kib(bridge->pid(), "VmHWM"), rss_before + 4096) << "the peak could not be reset";
  }
  // The peak since start_measuring over the answer's size (recorded and printed), and how much of
  // the answer's size the process still holds.
  std::pair<double, double> figures(const char* property) {
    long peak = status_kib(bridge->pid(), "VmHWM");
    long rss_after = status_kib(bridge->pid(), "VmRSS");
    double answer_kib = kAnswerBytes / 1024.0;
    double peak_ratio = (peak - rss_before) / answer_kib;
    ::testing::Test::RecordProperty(property, std::to_string(peak_ratio));
    std::cout << "peak " << (peak - rss_before) / 1024 << " MiB over the " << rss_before / 1024
              << " MiB before: " << peak_ratio << " times the answer's size" << std::endl;
    return {peak_ratio, (rss_after - rss_before) / answer_kib};
  }
};

}  // namespace

TEST(HeadlessMemory, ALargeModelAnswerIsGivenBackOnceWritten) {
  LargeAnswerSession session;
  ASSERT_NO_FATAL_FAILURE(session.sign_in());
  ModelMock& provider = session.provider;
  BridgeProcess& bridge = *session.bridge;
  ASSERT_NO_FATAL_FAILURE(session.start_measuring());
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
  auto [peak_ratio, kept] = session.figures("peak_over_answer_size");
  // Received, parsed and written, the text is never held more than three times at once.
  EXPECT_LE(peak_ratio, 3.0) << "the answer was copied on its way";
  // Once the answer is out, its memory is the system's again.
  EXPECT_LE(kept, 0.25) << "kept " << kept << " times the answer's size";
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text().substr(0, 2000);
}

TEST(HeadlessMemory, AChatTurnWithALargeAnswerHoldsItAFewTimesAtMost) {
  LargeAnswerSession session;
  ASSERT_NO_FATAL_FAILURE(session.sign_in());
  BridgeProcess& bridge = *session.bridge;
  auto desk = bridge.call("create_desk", {{"name", "Research"}, {"category", "Work"}});
  ASSERT_TRUE(desk.contains("ok")) << desk.dump();
  const std::string desk_id = desk["ok"]["id"];
  auto conversation = bridge.call("create_conversation_for_desk", {{"deskId", desk_id}});
  ASSERT_TRUE(conversation.contains("ok")) << conversation.dump();
  const int64_t conversation_id = conversation["ok"]["id"];
  ASSERT_NO_FATAL_FAILURE(session.start_measuring());
  bridge.send({{"id", 901},
               {"cmd", "execute_llm_interaction"},
               {"args",
                {{"content", "Write it all down"},
                 {"fileResourceIds", BridgeProcess::Json::array()},
                 {"conversationId", conversation_id},
                 {"conversationHistory", BridgeProcess::Json::array()},
                 {"deskId", desk_id}}}});
  // Only a hang ends this wait: the turn takes what moving 60 MB a few times takes.
  auto reply = bridge.wait_answer(901, std::chrono::minutes(5));
  ASSERT_TRUE(reply) << "no answer";
  ASSERT_TRUE(reply->contains("ok")) << reply->dump().substr(0, 400);
  EXPECT_EQ((*reply)["ok"]["totalRounds"], 1);
  EXPECT_TRUE(session.provider.refusals().empty());
  // The page heard the whole answer.
  auto content = bridge.wait_event("llm-content-received", std::chrono::seconds(0));
  ASSERT_TRUE(content) << "no llm-content-received";
  EXPECT_GE((*content)["payload"]["content"].get_ref<const std::string&>().size(), kAnswerBytes - 100);
  auto [peak_ratio, kept] = session.figures("turn_peak_over_answer_size");
  // Received, parsed, sent to the page and stored, the text is never held more than three times
  // at once.
  EXPECT_LE(peak_ratio, 3.0) << "the answer was copied on its way";
  EXPECT_LE(kept, 0.25) << "kept " << kept << " times the answer's size";
  bridge.events.clear();
  // The stored answer is the whole text.
  auto items = bridge.call("load_chat_message_items", {{"conversationId", conversation_id}});
  ASSERT_TRUE(items.contains("ok")) << items.dump().substr(0, 400);
  ASSERT_EQ(items["ok"].size(), 2u);
  EXPECT_EQ(items["ok"][1]["item_type"], "assistant");
  EXPECT_GE(items["ok"][1]["content"].get_ref<const std::string&>().size(), kAnswerBytes - 100);
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text().substr(0, 2000);
}
