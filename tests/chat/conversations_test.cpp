/*
 * Drives the conversation commands through ChatApp and compares their answers with the rows in the
 * database, the page events and the analytics events. Tests create a desk first, because a
 * conversation refers to one, and sign in before creating or listing through the commands. Rows
 * that the commands would not produce, such as another user's conversation or fixed timestamps,
 * are inserted by SQL on a second connection.
 */
#include <gtest/gtest.h>

#include <regex>

#include "chat/chat_fixture.hpp"

using namespace quillora;
using quillora::testing::ChatApp;

TEST(Conversations, NeedAUserOnlyToListAndCreate) {
  ChatApp a;
  auto desk = a.desk("A");
  // Creating the desk needed no user, so the refusals below come from the conversation commands
  // themselves.
  EXPECT_EQ(a.err("get_conversations_for_desk", {{"deskId", desk}}), "Not authenticated");
  EXPECT_EQ(a.err("create_conversation_for_desk", {{"deskId", desk}}), "Not authenticated");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(a.err("get_conversation", {{"id", 1}}), "Conversation not found");
  // Deleting an id that does not exist succeeds with null, while reading the same id is an error.
  EXPECT_EQ(a.ok("delete_conversation", {{"id", 1}}), nullptr);
  EXPECT_EQ(a.err("get_conversation", {{"id", "1"}}),
            "invalid args `id` for command `get_conversation`: invalid type: string \"1\", expected i64");
}

TEST(Conversations, CreateListGetRenameDelete) {
  ChatApp a;
  auto desk = a.desk("A");
  int64_t user = a.t.sign_in();
  Json created = a.ok("create_conversation_for_desk", {{"deskId", desk}});
  ASSERT_EQ(created.size(), 1u);
  int64_t id = created["id"];

  Json list = a.ok("get_conversations_for_desk", {{"deskId", desk}});
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "deskId", "createdAt", "messageCount"}));
  EXPECT_EQ(list[0]["title"], "New Chat");
  EXPECT_EQ(list[0]["messageCount"], 0);
  // The fraction is either absent or has exactly 3, 6 or 9 digits, and the offset is written
  // +00:00, not Z.
  EXPECT_TRUE(std::regex_match(list[0]["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(a.ok("get_conversation", {{"id", id}}), list[0]);

  // Another user's conversation is not listed but can be read by id.
  auto c = a.db();
  ASSERT_TRUE(c.execute("INSERT INTO conversations (user_id, desk_id, title) VALUES (?1, ?2, 'theirs')", user + 1, desk));
  int64_t theirs = c.last_insert_rowid();
  EXPECT_EQ(a.ok("get_conversations_for_desk", {{"deskId", desk}}).size(), 1u);
  EXPECT_EQ(a.ok("get_conversation", {{"id", theirs}})["title"], "theirs");

  // Drops the events of the earlier steps so that the next take holds the rename's event alone.
  a.t.events->take();
  EXPECT_EQ(a.ok("update_conversation_title", {{"id", id}, {"title", "Trip plans"}}), nullptr);
  auto events = a.t.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "conversation-updated");
  // Comparing the text checks the order of the keys as well as their values.
  EXPECT_EQ(dump_json(events[0].second), R"({"conversationId":)" + std::to_string(id) +
                                             R"(,"title":"Trip plans","messageCount":0})");
  // A rename that matches no row is an error and sends no event.
  EXPECT_EQ(a.err("update_conversation_title", {{"id", 999}, {"title", "x"}}), "Query returned no rows");
  EXPECT_TRUE(a.t.events->take().empty());

  // Gives the conversation an item, so that the count of 0 after the deletion shows the items went
  // with it.
  a.ok("save_chat_message_item", {{"item", ChatApp::item("u1", id, 1)}});
  EXPECT_EQ(a.ok("delete_conversation", {{"id", id}}), nullptr);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM chat_message_items"), 0);
  EXPECT_EQ(a.err("get_conversation", {{"id", id}}), "Conversation not found");
}

TEST(Conversations, UnknownDeskIsRefusedWithoutAnalytics) {
  ChatApp a;
  a.t.sign_in();
  EXPECT_EQ(a.err("create_conversation_for_desk", {{"deskId", "desk-missing"}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM conversations"), 0);
  // A later creation's event arrives; the refused one sent none.
  a.conversation(a.desk("Later", "Marker"));
  ASSERT_TRUE(a.analytics.wait_event("conversation_created"));
  // An event carries its desk's category as workspace_type. The later desk uses Marker, so its own
  // event cannot trip this check.
  for (auto& e : a.analytics.events()) EXPECT_NE(e["props"]["workspace_type"], "Personal") << dump_json(e);
}

TEST(Conversations, CreationSendsAnalyticsWithoutWaiting) {
  ChatApp a;
  auto work = a.desk("A", "Engineering");
  auto home = a.desk("B", "Family");
  a.t.sign_in();
  // Set after the desks and the sign-in, just before the first creation whose request is to be
  // held.
  a.analytics.hold();  // the receiver keeps every request waiting
  a.conversation(work);
  ASSERT_TRUE(a.analytics.wait_arrival(1));
  a.conversation(home);  // answers although the first event is still unanswered
  ASSERT_TRUE(a.analytics.wait_arrival(2));
  a.analytics.release();
  // Once released, the two requests may be recorded in either order, so each event is picked by
  // its category and not by its place.
  auto first = a.analytics.wait_event("conversation_created",
                                      [](const Json& p) { return p["workspace_type"] == "Engineering"; });
  auto second =
      a.analytics.wait_event("conversation_created", [](const Json& p) { return p["workspace_type"] == "Family"; });
  ASSERT_TRUE(first && second);
  // The first-conversation flag is false for the second creation although its desk was empty: it
  // does not start afresh with each desk.
  EXPECT_EQ(dump_json((*first)["props"]), R"({"workspace_type":"Engineering","is_first_conversation":true})");
  EXPECT_EQ(dump_json((*second)["props"]), R"({"workspace_type":"Family","is_first_conversation":false})");
}

TEST(Conversations, ListIsOrderedByTheInstantWhateverTheTextForm) {
  ChatApp a;
  auto desk = a.desk("A");
  int64_t user = a.t.sign_in();
  auto c = a.db();
  struct Row {
    const char* title;
    const char* updated_at;
  };
  // Same day: the database form at 15:00 is later than the RFC 3339 form at 09:00.
  const Row rows[] = {
      {"morning", "2025-06-01T09:00:00.123456789+00:00"},
      {"afternoon", "2025-06-01 15:00:00"},
      {"yesterday", "2025-05-31T23:59:59+00:00"},
      {"tie-old", "2025-06-01 12:00:00"},
      {"tie-new", "2025-06-01T12:00:00+00:00"},
  };
  // Both timestamps of a row get the same text through ?4. Compared as plain text,
  // 2025-06-01T09:00 would sort above 2025-06-01 15:00, because T comes after a space; the
  // expected order holds only if the texts are read as times.
  for (const auto& r : rows)
    ASSERT_TRUE(c.execute("INSERT INTO conversations (user_id, desk_id, title, created_at, updated_at) VALUES "
                          "(?1, ?2, ?3, ?4, ?4)",
                          user, desk, r.title, r.updated_at));
  std::vector<std::string> order;
  for (auto& conv : a.ok("get_conversations_for_desk", {{"deskId", desk}})) order.push_back(conv["title"]);
  // Newest first. The two noon rows name the same instant in different forms, and the one inserted
  // later leads.
  EXPECT_EQ(order, (std::vector<std::string>{"afternoon", "tie-new", "tie-old", "morning", "yesterday"}));
}

TEST(Conversations, DebugDumpListsBothTables) {
  ChatApp a;
  EXPECT_EQ(a.ok("debug_database_contents"), "=== CONVERSATIONS TABLE ===\n\n=== USER_SESSIONS TABLE ===\n");
  auto desk = a.desk("A");
  auto c = a.db();
  // Row 5 has no title, which the dump cannot read as text. Its error takes the place of that row,
  // and the sessions table still follows.
  ASSERT_TRUE(c.execute("INSERT INTO conversations (id, user_id, desk_id, title, created_at, updated_at, "
                        "message_count) VALUES (4, 1, ?1, 'Hi', 'c1', 'u1', 2), (5, 1, ?1, NULL, 'c0', 'u0', 0)",
                        desk));
  ASSERT_TRUE(c.execute_batch("INSERT INTO users (id, email, name) VALUES (1, 'a@b', 'A');"
                              "INSERT INTO user_sessions (id, user_id, session_token, is_active, created_at, "
                              "last_accessed) VALUES (1, 1, 'tok', 1, 'a', 'b'), (2, 1, 'old', 0, 'a', 'a')"));
  // Session tokens show only their length, 3 for both tok and old. The time columns are printed as
  // stored, even when they hold no date.
  EXPECT_EQ(a.ok("debug_database_contents"),
            "=== CONVERSATIONS TABLE ===\n"
            "  ID: 4, user_id: 1, desk_id: '" + desk + "', title: 'Hi', created_at: 'c1', updated_at: 'u1', message_count: 2\n"
            "  ERROR: Invalid column type Null at index: 3, name: title\n"
            "\n=== USER_SESSIONS TABLE ===\n"
            "  ID: 1, user_id: 1, session_token: '[redacted, 3 chars]', is_active: true, created_at: 'a', last_accessed: 'b'\n"
            "  ID: 2, user_id: 1, session_token: '[redacted, 3 chars]', is_active: false, created_at: 'a', last_accessed: 'a'\n");
}
