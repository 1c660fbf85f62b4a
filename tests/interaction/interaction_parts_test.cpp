// The engine's pure pieces: the user turn, tool-result blocks, names, error kinds and categories.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <regex>
#include <set>

#include "analytics/tool_events.hpp"
#include "interaction/chain.hpp"
#include "interaction/interaction.hpp"
#include "interaction/tool_round.hpp"
#include "interaction/turn_record.hpp"
#include "mcp/registry.hpp"
#include "runtime/time_text.hpp"
#include "chat/message_items.hpp"
#include "support/mock_server.hpp"
#include "support/stored_items.hpp"
#include "support/test_helpers.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace quillora::interaction {
namespace {

TEST(InteractionUserTurn, TextAloneOrTextBlockFollowedByAttachmentBlocks) {
  // Without attachments the content is a plain string. One attachment or more turns it into a list
  // of blocks, so code that reads a turn has to accept both forms.
  EXPECT_EQ(build_user_turn("hi", {}), Json::parse(R"({"role":"user","content":"hi"})"));

  Json image = Json::parse(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}})");
  Json pdf = Json::parse(R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JV"}})");
  Json turn = build_user_turn("look", {image, pdf});
  EXPECT_EQ(turn["role"], "user");
  ASSERT_EQ(turn["content"].size(), 3u);
  EXPECT_EQ(turn["content"][0], Json::parse(R"({"type":"text","text":"look"})"));
  EXPECT_EQ(turn["content"][1], image);
  EXPECT_EQ(turn["content"][2], pdf);
}

TEST(InteractionUserTurn, TimePrefixAndTextParts) {
  EXPECT_EQ(compose_user_text("2025-06-01 14:03:59", "hello", {}), "[2025-06-01 14:03:59] - hello");
  // Without text parts nothing follows the message. With them a blank line comes after the message
  // and after every part, the last one included, so the text ends in two line breaks.
  EXPECT_EQ(compose_user_text("2025-06-01 14:03:59", "hello", {"file A", "file B"}),
            "[2025-06-01 14:03:59] - hello\n\nfile A\n\nfile B\n\n");
}

TEST(InteractionToolResults, BlocksInOrderWithResultErrorOrNothing) {
  // Each entry is an id, an error and a result. The result of t1 becomes JSON text indented by two
  // spaces, the error of t2 becomes the text and sets is_error, and t3, with neither, still gets a
  // block, so each tool call has its answer.
  auto blocks = format_tool_result({{"t1", std::nullopt, Json{{"a", 1}}},
                                    {"t2", std::string("boom"), std::nullopt},
                                    {"t3", std::nullopt, std::nullopt}});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["tool_use_id"], "t1");
  EXPECT_EQ(blocks[0]["content"][0]["text"], "{\n  \"a\": 1\n}");
  EXPECT_EQ(blocks[0]["is_error"], false);
  EXPECT_EQ(blocks[1]["content"][0]["text"], "boom");
  EXPECT_EQ(blocks[1]["is_error"], true);
  EXPECT_EQ(blocks[2]["content"][0]["text"], "No result data");
  EXPECT_EQ(blocks[2]["is_error"], false);
}

TEST(InteractionToolResults, CountsOnlyRecordsCancelledByTheUser) {
  // The text has to match exactly: the lower-case record 1 and record 2, which has no error, are
  // left out. Records 0 and 3 remain, which makes 2.
  std::vector<models::ToolResult> records(4);
  records[0].error = "Cancelled by user";
  records[1].error = "cancelled by user";
  records[3].error = "Cancelled by user";
  EXPECT_EQ(count_cancelled_tool_results(records), 2u);
}

TEST(InteractionErrors, KindOfALoopError) {
  struct Case {
    const char* error;
    const char* kind;
  };
  // The order of the checks matters: "API said the tool failed" mentions both, and the API wins.
  // Case matters too, so "Tool broke" stays unknown.
  for (const Case& c : {Case{"Desk not found: d", "unknown"}, Case{"Anthropic API error: 500", "api-error"},
                        Case{"Invalid tool calls: Tool call missing ID", "tool-error"},
                        Case{"API said the tool failed", "api-error"}, Case{"Tool broke", "unknown"}})
    EXPECT_STREQ(models::to_text(classify_interaction_error(c.error)), c.kind) << c.error;
}

TEST(InteractionToolAnalytics, NamesCategoriesAndProperties) {
  struct NameCase {
    const char* name;
    const char* server;
    const char* tool;
  };
  // The name is split at its first underscore, so the rest may contain more of them:
  // "github_create_issue" gives "github" and "create_issue". A name without one gets the server
  // "unknown". The split goes by the text alone, so "read_file" yields a server called "read".
  for (const NameCase& c : {NameCase{"github_create_issue", "github", "create_issue"},
                            NameCase{"search", "unknown", "search"}, NameCase{"read_file", "read", "file"}}) {
    auto [server, tool] = analytics::split_tool_name(c.name);
    EXPECT_EQ(server, c.server) << c.name;
    EXPECT_EQ(tool, c.tool) << c.name;
  }

  struct CategoryCase {
    std::optional<std::string> error;
    const char* category;
  };
  // The words are matched with their case: "an invalid argument" is invalid_params, but "Invalid
  // input" falls through to server_error. "timed out" does not count as "timeout". No error text
  // at all gives "unknown", which is kept apart from the server_error fallback.
  for (const CategoryCase& c :
       {CategoryCase{std::nullopt, "unknown"}, CategoryCase{"connect timeout", "timeout"},
        CategoryCase{"Tool execution timed out after 30 seconds", "server_error"},
        CategoryCase{"an invalid argument", "invalid_params"}, CategoryCase{"Invalid input", "server_error"},
        CategoryCase{"missing parameter x", "invalid_params"}, CategoryCase{"Cancelled by user", "cancelled"},
        CategoryCase{"request cancelled", "server_error"}})
    EXPECT_STREQ(analytics::tool_error_category(c.error), c.category) << c.error.value_or("(none)");

  auto [ok_name, ok_props] = analytics::tool_analytics_event("fs_read", true, std::nullopt, 12, "WORK");
  EXPECT_EQ(ok_name, "tool_executed");
  EXPECT_EQ(ok_props, Json::parse(R"({"tool_name":"read","server_name":"fs","execution_time_ms":12,"workspace_type":"WORK"})"));
  // The failure event carries a category in place of the error text and leaves out both the time
  // and the workspace type that were passed in.
  auto [bad_name, bad_props] = analytics::tool_analytics_event("fs_read", false, std::string("boom"), 12, "WORK");
  EXPECT_EQ(bad_name, "tool_execution_failed");
  EXPECT_EQ(bad_props, Json::parse(R"({"tool_name":"read","server_name":"fs","error_category":"server_error"})"));
}

TEST(InteractionToolAnalytics, WorkspaceTypeIsTheDeskCategoryOnceReadElsePersonal) {
  testing::TestApp app;
  testing::MockServer server;
  testing::Received got;
  server.server().Post("/api/v0/events", [&](const httplib::Request& r, httplib::Response& res) {
    got.add(r);
    res.status = 200;
  });
  // Points analytics at the mock server for the length of this test, so the events can be read
  // back from its requests.
  testing::EnvVar url("QUILLORA_ANALYTICS_URL", server.start());
  TurnRecord record(app.app, 1);
  // Both events come from the same call with the same values, so set_workspace_type between them
  // is the one thing that can make them differ.
  auto finished = [&record] {
    record.tool_completed({1, "exec", "use", "fs_read", true, Json("ok"), std::nullopt, 3, 0}, true);
  };
  finished();
  // Waits for the first event to arrive before the type is set and the second is sent. This fixes
  // the order in which the requests are read below.
  ASSERT_TRUE(got.wait_for(1));
  record.set_workspace_type("WORK");
  finished();
  ASSERT_TRUE(got.wait_for(2));
  // The handler adds requests on the server's thread, so the list is read under its lock.
  std::lock_guard l(got.m);
  ASSERT_EQ(got.requests.size(), 2u);
  EXPECT_EQ(Json::parse(got.requests[0].second)["props"]["workspace_type"], "Personal");
  EXPECT_EQ(Json::parse(got.requests[1].second)["props"]["workspace_type"], "WORK");
}

TEST(InteractionTurnRecord, IdsTakenByAnotherProcessMoveOnToTheNextFreeOne) {
  testing::TestApp app;
  const int64_t conversation = testing::add_conversation("desk-r");
  struct Case {
    const char* kind;
    const char* suffix;
    std::function<void(TurnRecord&)> store;
    const char* content;
  };
  llm::LLMResponse answer;
  answer.content = "mine";
  // Three ways to store an item, each with its own id prefix. The content tells the record's own
  // item apart from the reserved rows, which are inserted without any.
  const Case cases[] = {
      {"assistant", "_1", [&](TurnRecord& r) { ASSERT_TRUE(r.final_answer(1, answer)); }, "mine"},
      {"system", "", [](TurnRecord& r) { r.failed(1, "it broke", models::InteractionErrorType::Unknown, "c"); },
       "it broke"},
      {"cancel", "", [](TurnRecord& r) { r.stopped_waiting_for_model(1); }, "User cancelled interaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Another process on the same data folder has stored the ids of the coming moments already.
    const int64_t now = timetext::unix_millis();
    std::set<std::string> taken;
    {
      auto db = testing::test_db();
      // One transaction keeps the 300 inserts quick. They have to be done while the clock is still
      // inside the reserved span, or the record would find a free id straight away and the test
      // would show nothing.
      testing::run_sql(db, "BEGIN");
      // Reserves one id per millisecond. If now were 1000, the assistant case would take
      // assistant_1000_1 to assistant_1299_1, and the first free id would be assistant_1300_1.
      for (int64_t ms = now; ms < now + 300; ++ms) {
        std::string id = fmt::format("{}_{}{}", c.kind, ms, c.suffix);
        ASSERT_TRUE(db.execute("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) "
                               "VALUES (?1, ?2, 'system', 0)",
                               id, conversation));
        taken.insert(id);
      }
      testing::run_sql(db, "COMMIT");
    }
    TurnRecord record(app.app, conversation);
    c.store(record);
    auto items = chat::load_chat_message_items(conversation);
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> mine;
    for (const auto& i : *items)
      if (i.content == c.content) mine.push_back(i.item_id);
    // Exactly one: the item was not lost when its id was taken, and it was not stored twice while
    // looking for another.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_FALSE(taken.contains(mine[0])) << mine[0];
    // The new id keeps the usual form of prefix, digits and suffix. A collision changes the number
    // and adds nothing to the end.
    EXPECT_TRUE(std::regex_match(mine[0], std::regex(std::string(c.kind) + R"(_\d+)" + c.suffix))) << mine[0];
  }
}

// Uses one name for both the namespaced and the plain tool name, so a test can make two servers
// offer the same tool. The description tells the offers apart.
mcp::NamespacedTool offered(std::string name, std::string server, std::string description) {
  mcp::ToolInfo info;
  info.name = name;
  info.description = std::move(description);
  return {name, name, std::move(server), info};
}

TEST(InteractionDeskTools, EachNameOnceAsTheToolIndexRoutesIt) {
  std::vector<mcp::NamespacedTool> tools = {offered("search", "1", "first search"), offered("echo", "1", "echo"),
                                            offered("search", "2", "second search"), offered("other", "2", "o")};
  // "search" is offered by both servers and the route names server 2, so the second offer replaces
  // the first. It still takes the place where the name first appeared, which is why it comes
  // before "echo".
  auto specs = mcp::pick_routed_tools(tools, {{"search", "2"}, {"echo", "1"}, {"other", "2"}});
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].namespaced_name, "search");
  EXPECT_EQ(specs[0].tool.description, "second search");
  EXPECT_EQ(specs[1].namespaced_name, "echo");
  EXPECT_EQ(specs[2].namespaced_name, "other");

  // Without a route the first offer stays.
  auto unrouted = mcp::pick_routed_tools(tools, {});
  ASSERT_EQ(unrouted.size(), 3u);
  EXPECT_EQ(unrouted[0].tool.description, "first search");
}

TEST(InteractionCancel, UnknownConversationAndRepeatedCancel) {
  InteractionState state;
  auto none = cancel_llm_interaction(7, state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active interaction found for this conversation");

  CancellationToken token;
  // Registers the token by hand in place of a running loop. The map holds a copy, and the check on
  // the local token below shows that copies share their cancelled state.
  state.active_interactions->tokens.emplace(7, token);
  EXPECT_TRUE(cancel_llm_interaction(7, state));
  // A second cancel also succeeds, because the entry is still registered. The error above is for
  // conversations that have none.
  EXPECT_TRUE(cancel_llm_interaction(7, state));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(state.active_interactions->tokens.contains(7)) << "the entry stays until the loop returns";
}

}  // namespace
}  // namespace quillora::interaction
