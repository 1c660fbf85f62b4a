// The page's flows end to end through the headless bridge: sign in locally, make a desk, hold a
// conversation, restart, and find it all again.
#include <gtest/gtest.h>

#include "chat/chat_fixture.hpp"
#include "support/bridge_process.hpp"

using namespace quillora;
using quillora::testing::AnalyticsReceiver;
using quillora::testing::BridgeProcess;
using quillora::testing::TempHome;

namespace {
using BJson = BridgeProcess::Json;

// Calls a command that is expected to succeed and unwraps its result. A null result passes, since
// only the presence of "ok" counts. Where a refusal is expected, the tests use call() directly and
// read "error".
BJson ok(BridgeProcess& b, const std::string& cmd, const BJson& args = BJson::object()) {
  BJson a = b.call(cmd, args);
  EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump() << "\n" << b.stderr_text();
  return a.value("ok", BJson());
}

// Fills only six fields of a message item, with a fixed time; the keys are in snake case, unlike
// the camel case of the command arguments.
BJson item(const std::string& id, int64_t conv, int64_t seq, const std::string& type, const std::string& content) {
  return {{"item_id", id},         {"conversation_id", conv}, {"item_type", type},
          {"sequence", seq},       {"content", content},      {"created_at", "2025-01-01T00:00:00Z"}};
}

// Two processes given the same home work on the same data, which the restart test relies on.
// Analytics go to the local receiver, so the test can wait for them.
std::map<std::string, std::string> bridge_env(const TempHome& home, const AnalyticsReceiver& analytics) {
  auto env = home.env();
  env["QUILLORA_ANALYTICS_URL"] = analytics.url();
  env["QUILLORA_AVATAR_URL"] = "https://avatars.test";
  return env;
}
}  // namespace

TEST(ChatBridge, ConversationSurvivesARestart) {
  TempHome home;
  AnalyticsReceiver analytics;
  std::string desk_id;
  int64_t conv = 0;
  BJson user;
  {
    BridgeProcess b(bridge_env(home, analytics));
    BJson before = b.call("check_auth");
    EXPECT_EQ(before["ok"], nullptr) << before.dump();
    user = ok(b, "create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
    // The seed is the e-mail address, not the name, and the host is the one set in bridge_env.
    EXPECT_EQ(user["avatarUrl"], "https://avatars.test/7.x/avataaars/svg?seed=ada@example.com");
    EXPECT_EQ(ok(b, "check_onboarding_status"), "needsFullOnboarding");
    ok(b, "update_user_display_name", {{"displayName", "Ada L."}});

    BJson desk = ok(b, "create_desk", {{"name", "Research"}, {"category", "Science"}, {"systemPrompt", "Be exact."}});
    desk_id = desk["id"];
    conv = ok(b, "create_conversation_for_desk", {{"deskId", desk_id}})["id"];
    ok(b, "save_chat_message_item", {{"item", item("user_1", conv, 1, "user", "What is a prime?")}});
    auto ev = b.wait_event("conversation-updated");
    ASSERT_TRUE(ev);
    // Compared as text, so the order of the keys counts too. The title is still the default one
    // and the count already includes the message just saved.
    EXPECT_EQ((*ev)["payload"].dump(),
              R"({"conversationId":)" + std::to_string(conv) + R"(,"title":"New Chat","messageCount":1})");
    // Drops the events collected so far, so the wait below cannot be met by an older one.
    b.events.clear();
    ok(b, "save_chat_message_item", {{"item", item("assistant_1", conv, 2, "assistant", "A number with two divisors.")}});
    ok(b, "update_conversation_title", {{"id", conv}, {"title", "Primes"}});
    BJson renamed = ok(b, "update_desk", {{"deskId", desk_id}, {"name", "Maths"}, {"category", "Science"}});
    auto desk_ev = b.wait_event("desk-updated");
    ASSERT_TRUE(desk_ev);
    EXPECT_EQ((*desk_ev)["payload"], renamed);
    // The innermost braces form one object with two members, so variables is an array with a
    // single entry.
    ok(b, "create_prompt",
       {{"request", {{"deskId", desk_id}, {"title", "Explain"}, {"content", "Explain {x}"},
                     {"variables", BJson::array({{{"name", "x"}, {"required", true}}})}}}});
    // The first process has to be gone before the second starts, so what is found later can only
    // come from storage.
    EXPECT_EQ(b.close_and_wait(), 0) << b.stderr_text();
  }
  auto created = analytics.wait_event("conversation_created");
  ASSERT_TRUE(created);
  // The workspace type is the desk's category, and this was the user's first conversation, hence
  // true.
  EXPECT_EQ(dump_json((*created)["props"]), R"({"workspace_type":"Science","is_first_conversation":true})");

  BridgeProcess again(bridge_env(home, analytics));
  EXPECT_EQ(again.call("check_auth")["ok"], nullptr);  // the sign-in lives in memory only
  // Nobody is signed in to this process, yet desks, a conversation and its items can be read.
  BJson desks = ok(again, "get_desks");
  ASSERT_EQ(desks.size(), 1u);
  EXPECT_EQ(desks[0]["name"], "Maths");
  EXPECT_EQ(desks[0]["systemPrompt"], "Be exact.");  // the rename named no system prompt, so it stays
  BJson c = ok(again, "get_conversation", {{"id", conv}});
  EXPECT_EQ(c["title"], "Primes");
  EXPECT_EQ(c["messageCount"], 2);
  BJson items = ok(again, "load_chat_message_items", {{"conversationId", conv}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["content"], "What is a prime?");
  EXPECT_EQ(items[1]["item_type"], "assistant");
  // Six fields were sent and 17 come back, so unset ones are listed too. A field added to the
  // reply changes this number.
  EXPECT_EQ(items[1].size(), 17u);
  // Commands that need a user refuse until somebody signs in again.
  BJson refused = again.call("get_conversations_for_desk", {{"deskId", desk_id}});
  EXPECT_EQ(refused["error"], "Not authenticated");
  EXPECT_EQ(again.close_and_wait(), 0) << again.stderr_text();
}

TEST(ChatBridge, DeletingADeskTakesItsConversationsAlong) {
  TempHome home;
  AnalyticsReceiver analytics;
  BridgeProcess b(bridge_env(home, analytics));
  ok(b, "create_onboarding_user", {{"name", "Bo"}, {"email", "bo@example.com"}});
  std::string desk_id = ok(b, "create_desk", {{"name", "Scratch"}, {"category", "Misc"}})["id"];
  int64_t conv = ok(b, "create_conversation_for_desk", {{"deskId", desk_id}})["id"];
  ok(b, "save_chat_message_item", {{"item", item("user_9", conv, 1, "user", "hi")}});
  EXPECT_EQ(ok(b, "get_conversations_for_desk", {{"deskId", desk_id}}).size(), 1u);
  EXPECT_EQ(ok(b, "delete_desk", {{"deskId", desk_id}}), nullptr);
  EXPECT_EQ(b.call("get_conversation", {{"id", conv}})["error"], "Conversation not found");
  // Items of a deleted conversation give an empty list, while asking for the conversation itself
  // is an error.
  EXPECT_EQ(ok(b, "load_chat_message_items", {{"conversationId", conv}}), BJson::array());
  EXPECT_EQ(ok(b, "logout"), nullptr);
  // The desk is already gone, but the missing user is reported first.
  EXPECT_EQ(b.call("delete_desk", {{"deskId", desk_id}})["error"], "Not authenticated");
  EXPECT_EQ(b.close_and_wait(), 0) << b.stderr_text();
}
