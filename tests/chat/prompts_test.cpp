/*
 * Drives the prompt commands through the app fixture and checks their answers, the stored rows and
 * the analytics event that creation sends. Every command needs a signed-in user, so the tests
 * after the first sign in before calling any. Prompts belong to a desk, whose category also
 * supplies the workspace type in the event. Several tests edit rows directly to reach states the
 * commands don't produce, such as equal timestamps or unreadable values.
 */
#include <gtest/gtest.h>

#include "chat/chat_fixture.hpp"

using namespace quillora;
using quillora::testing::ChatApp;

namespace {
// The default is an empty variable list, so the key is present in every request built here.
Json request(const std::string& desk, const std::string& title, Json vars = Json::array()) {
  return {{"deskId", desk}, {"title", title}, {"content", "Write about {topic}"}, {"variables", vars}};
}
}  // namespace

TEST(Prompts, EveryCommandNeedsAUser) {
  ChatApp a;
  auto desk = a.desk("A");
  struct Case {
    const char* cmd;
    Json args;
  };
  // The arguments are complete, but prompt 1 doesn't exist: the sign-in check has to answer before
  // any lookup does.
  const Case cases[] = {
      {"create_prompt", {{"request", request(desk, "t")}}},
      {"get_prompts_for_desk", {{"deskId", desk}}},
      {"update_prompt", {{"request", {{"id", 1}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}}},
      {"delete_prompt", {{"promptId", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(a.err(c.cmd, c.args), "Not authenticated");
  }
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM prompts"), 0);
}

TEST(Prompts, CreateListUpdateDelete) {
  ChatApp a;
  auto desk = a.desk("A", "Writing");
  a.t.sign_in();
  // The first variable leaves out description and defaultValue. Both come back as explicit nulls,
  // and the stored text holds them as nulls too.
  Json vars = Json::array({{{"name", "topic"}, {"required", true}},
                           {{"name", "tone"}, {"description", "how"}, {"defaultValue", "calm"}, {"required", false}}});
  Json p = a.ok("create_prompt", {{"request", request(desk, "Essay", vars)}});
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "deskId", "title", "content", "variables", "createdAt", "updatedAt"}));
  EXPECT_EQ(dump_json(p["variables"]),
            R"([{"name":"topic","description":null,"defaultValue":null,"required":true},)"
            R"({"name":"tone","description":"how","defaultValue":"calm","required":false}])");
  EXPECT_EQ(p["createdAt"], p["updatedAt"]);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM prompts WHERE variables LIKE '[{\"name\":\"topic\",\"description\":null%'"), 1);
  // The event is sent in the background, so the test waits for it instead of reading it at once.
  auto ev = a.analytics.wait_event("prompt_created");
  ASSERT_TRUE(ev);
  EXPECT_EQ(dump_json((*ev)["props"]), R"({"has_variables":true,"variable_count":2,"workspace_type":"Writing"})");

  // Newest first by creation time; within one second the later prompt first.
  auto c = a.db();
  // Timestamps have one-second resolution, so the first prompt is moved back to make the second
  // clearly newer. Later both get the same time, which leaves the order to the tie-break.
  ASSERT_TRUE(c.execute("UPDATE prompts SET created_at = '2020-01-01 00:00:00'"));
  Json empty = a.ok("create_prompt", {{"request", request(desk, "", Json::array())}});
  EXPECT_EQ(empty["variables"], Json::array());
  Json list = a.ok("get_prompts_for_desk", {{"deskId", desk}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], empty["id"]);
  Json older = p;
  older["createdAt"] = "2020-01-01 00:00:00";
  EXPECT_EQ(list[1], older);
  ASSERT_TRUE(c.execute("UPDATE prompts SET created_at = '2020-01-01 00:00:00'"));
  EXPECT_EQ(a.ok("get_prompts_for_desk", {{"deskId", desk}})[0]["id"], empty["id"]);
  // An unknown desk lists nothing, though creating a prompt for one is refused.
  EXPECT_EQ(a.ok("get_prompts_for_desk", {{"deskId", "desk-none"}}), Json::array());

  Json upd = a.ok("update_prompt", {{"request", {{"id", p["id"]}, {"title", "Essay 2"}, {"content", "c2"},
                                                {"variables", Json::array()}}}});
  EXPECT_EQ(upd["title"], "Essay 2");
  EXPECT_EQ(upd["variables"], Json::array());
  // An update keeps the creation time, here the backdated one.
  EXPECT_EQ(upd["createdAt"], "2020-01-01 00:00:00");
  EXPECT_NE(upd["updatedAt"], "2020-01-01 00:00:00");
  // Updating an id that doesn't exist is an error, while deleting one further down succeeds
  // without effect.
  EXPECT_EQ(a.err("update_prompt", {{"request", {{"id", 999}, {"title", "x"}, {"content", "c"}, {"variables", Json::array()}}}}),
            "Query returned no rows");

  // A hand-written variables text that is not a variable list reads as an empty list.
  ASSERT_TRUE(c.execute("UPDATE prompts SET variables = '{\"oops\":1}' WHERE id = ?1", p["id"].get<int64_t>()));
  EXPECT_EQ(a.ok("get_prompts_for_desk", {{"deskId", desk}})[1]["variables"], Json::array());

  EXPECT_EQ(a.ok("delete_prompt", {{"promptId", p["id"]}}), nullptr);
  EXPECT_EQ(a.ok("delete_prompt", {{"promptId", 12345}}), nullptr);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM prompts"), 1);
}

TEST(Prompts, RefusedRequestsWriteNothing) {
  ChatApp a;
  auto desk = a.desk("A");
  a.t.sign_in();
  // The desk is checked by the database's foreign key, whereas a variable without "required" is
  // refused earlier, while the arguments are read.
  EXPECT_EQ(a.err("create_prompt", {{"request", request("desk-none", "t")}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(a.err("create_prompt", {{"request", request(desk, "t", Json::array({{{"name", "x"}}}))}}),
            "invalid args `request` for command `create_prompt`: missing field `required`");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM prompts"), 0);
}

TEST(Prompts, AnalyticsFallsBackToPersonal) {
  ChatApp a;
  auto desk = a.desk("A", "Marked");
  a.t.sign_in();
  // No variables: has_variables false; the category cannot be read: "Personal".
  auto c = a.db();
  // A desk row whose category is not text counts as unreadable.
  ASSERT_TRUE(c.execute("UPDATE desks SET category = x'41' WHERE id = ?1", desk));
  // x'41' is a blob, not text, even though its byte is the letter A. The unreadable category
  // affects only the event: the prompt is still created, and the event reports "Personal" instead
  // of the desk's original "Marked".
  a.ok("create_prompt", {{"request", request(desk, "t")}});
  auto ev = a.analytics.wait_event("prompt_created");
  ASSERT_TRUE(ev);
  EXPECT_EQ(dump_json((*ev)["props"]), R"({"has_variables":false,"variable_count":0,"workspace_type":"Personal"})");
}
