/*
 * Exercises the desk commands from creation to deletion and checks that what a command answers is
 * what a later listing returns. Most tests make desks through ChatApp, then use a second
 * connection to plant rows, break a value or add a trigger that the commands must cope with.
 * Creating, listing and positioning work without a user, while updating and deleting need a
 * sign-in first. Failed commands are followed by a look at the stored state, to show that nothing
 * was changed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "chat/desks.hpp"
#include "chat/chat_fixture.hpp"

using namespace quillora;
using quillora::testing::ChatApp;

namespace {
// The keys of a desk record in the order they are written. Tests compare the whole vector, so a
// moved, missing or extra key fails. The places also match the column indexes in the read errors
// below: name is 1, position 8 and createdAt 9.
const std::vector<std::string> kDeskKeys = {"id",           "name",     "description", "category",
                                            "integrations", "theme",    "enrichedData", "systemPrompt",
                                            "position",     "createdAt"};
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}
}  // namespace

TEST(Desks, CreateAnswersTheStoredRecordAndListingKeepsEmptyTexts) {
  ChatApp a;
  EXPECT_EQ(a.ok("get_desks"), Json::array());
  Json d = a.ok("create_desk", {{"name", "Research"}, {"category", "Work"}});
  EXPECT_EQ(keys(d), kDeskKeys);
  EXPECT_TRUE(std::regex_match(d["id"].get<std::string>(), std::regex("desk-[0-9]{13}")));
  EXPECT_EQ(d["name"], "Research");
  EXPECT_EQ(d["description"], nullptr);
  EXPECT_EQ(d["integrations"], "[]");
  EXPECT_EQ(d["theme"], "default");
  EXPECT_EQ(d["enrichedData"], nullptr);
  EXPECT_EQ(d["systemPrompt"], nullptr);
  // The first desk of an empty table gets position 0, and the second one below gets 1.
  EXPECT_EQ(d["position"], 0);

  Json listed = a.ok("get_desks");
  ASSERT_EQ(listed.size(), 1u);
  // The answer's creation time is the stored one; the absent optionals are stored as empty texts.
  EXPECT_EQ(listed[0]["createdAt"], d["createdAt"]);
  EXPECT_TRUE(std::regex_match(d["createdAt"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  EXPECT_EQ(listed[0]["description"], "");
  EXPECT_EQ(listed[0]["systemPrompt"], "");
  EXPECT_EQ(listed[0]["enrichedData"], "");

  // With each optional text given, the answer and the listed record are equal as a whole. The
  // empty name and category are accepted, and the enriched data is kept as text without being
  // parsed.
  Json second = a.ok("create_desk", {{"name", ""},
                                     {"category", ""},
                                     {"description", "d"},
                                     {"systemPrompt", "be brief"},
                                     {"enrichedData", "{not json"}});
  EXPECT_EQ(second["position"], 1);
  EXPECT_EQ(second["enrichedData"], "{not json");
  EXPECT_EQ(a.ok("get_desks")[1], second);
}

TEST(Desks, IdsNeverRepeatWithinTheProcess) {
  ChatApp a;
  std::set<std::string> ids;
  // The set drops duplicates, so a single repeated id would leave fewer than 51.
  for (int i = 0; i < 50; ++i) ids.insert(a.desk("d" + std::to_string(i)));
  ids.insert(chat::next_desk_id());
  EXPECT_EQ(ids.size(), 51u);
  // Asking for an id directly uses one up without storing a desk, so there are 50 rows for 51 ids.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM desks"), 50);
}

TEST(Desks, ListingOrderAndReadingRule) {
  ChatApp a;
  auto c = a.db();
  // Position decides first: h comes first with 0 although it was created last. Between the two
  // desks at 1 the earlier creation time wins, so a precedes b although b was inserted first.
  ASSERT_TRUE(c.execute("INSERT INTO desks (id, name, category, integrations, position, created_at) VALUES "
                        "('b', 'B', 'x', '[]', 1, '2024-01-02 00:00:00'), ('a', 'A', 'x', '[]', 1, "
                        "'2024-01-01 00:00:00'), ('h', 'Help Desk', 'x', '[]', 0, '2025-01-01T00:00:00+00:00')"));
  Json listed = a.ok("get_desks");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "h");
  // The insert named no theme, and it reads as null; the default theme seen in other tests comes
  // with create_desk.
  EXPECT_EQ(listed[0]["theme"], nullptr);
  EXPECT_EQ(listed[1]["id"], "a");
  EXPECT_EQ(listed[2]["id"], "b");
  // The next desk goes after the highest position.
  EXPECT_EQ(a.ok("create_desk", {{"name", "N"}, {"category", "x"}})["position"], 2);

  // A row that breaks the reading rule fails the whole listing with the database layer's text.
  ASSERT_TRUE(c.execute("UPDATE desks SET position = 4294967296 WHERE id = 'a'"));
  EXPECT_EQ(a.err("get_desks"), "Integer 4294967296 out of range at index 8");
  // Position is put back in the same statement so that the blob name is the only thing left to
  // fail on.
  ASSERT_TRUE(c.execute("UPDATE desks SET position = 1, name = x'41' WHERE id = 'a'"));
  EXPECT_EQ(a.err("get_desks"), "Invalid column type Blob at index: 1, name: name");
}

TEST(Desks, CreateAfterTheLargestPositionFailsAndWritesNothing) {
  ChatApp a;
  auto id = a.desk("A");
  // 2147483647 is the largest 32-bit position, so the next desk would need 2147483648. The
  // creation fails on that number before a row is added.
  a.ok("update_desk_positions", {{"positions", Json::array({{{"id", id}, {"position", 2147483647}}})}});
  EXPECT_EQ(a.err("create_desk", {{"name", "B"}, {"category", "x"}}), "Integer 2147483648 out of range at index 0");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM desks"), 1);
}

TEST(Desks, UpdateNeedsUserAndSendsEvent) {
  ChatApp a;
  auto id = a.desk("A");
  Json args = {{"deskId", id}, {"name", "Renamed"}, {"category", "Home"}};
  // The refusal comes before any write or event, as the unchanged name and the empty event list
  // show.
  EXPECT_EQ(a.err("update_desk", args), "Not authenticated");
  EXPECT_EQ(a.ok("get_desks")[0]["name"], "A");
  EXPECT_TRUE(a.t.events->take().empty());

  a.t.sign_in();
  Json d = a.ok("update_desk", args);
  EXPECT_EQ(keys(d), kDeskKeys);
  EXPECT_EQ(d["name"], "Renamed");
  EXPECT_EQ(d["category"], "Home");
  // Not named by the edit, so kept as created (empty texts).
  EXPECT_EQ(d["description"], "");
  EXPECT_EQ(d["systemPrompt"], "");
  EXPECT_EQ(d["theme"], "default");
  EXPECT_EQ(d["enrichedData"], "");
  auto events = a.t.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "desk-updated");
  // The page gets the same record the caller gets, down to the order of the keys.
  EXPECT_EQ(dump_json(events[0].second), dump_json(d));
  EXPECT_EQ(a.ok("get_desks")[0], d);

  // The user is signed in by now, so this error is about the desk alone, and again no event goes
  // out.
  EXPECT_EQ(a.err("update_desk", {{"deskId", "desk-0"}, {"name", "x"}, {"category", "y"}}), "Desk not found");
  EXPECT_TRUE(a.t.events->take().empty());
}

TEST(Desks, AnEditKeepsEveryFieldItDoesNotName) {
  ChatApp a;
  a.t.sign_in();
  struct Case {
    const char* name;
    // An absent key keeps the stored text, null clears it, and an empty text replaces it. The
    // first and fourth cases differ only in this: {} leaves About research in place, while a null
    // description removes it.
    Json named;  // what the edit sends besides the id, name and category
    Json description;
    Json system_prompt;
  };
  const Case cases[] = {
      {"a rename sends neither", Json::object(), "About research", "You are careful."},
      {"a new description", {{"description", "New words"}}, "New words", "You are careful."},
      {"a new system prompt", {{"systemPrompt", "Be brief."}}, "About research", "Be brief."},
      {"both cleared with null", {{"description", nullptr}, {"systemPrompt", nullptr}}, nullptr, nullptr},
      {"only the system prompt cleared", {{"systemPrompt", nullptr}}, "About research", nullptr},
      {"empty texts are texts", {{"description", ""}, {"systemPrompt", ""}}, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a fresh desk with both texts filled, so a kept value can be told from
    // a cleared one.
    Json made = a.ok("create_desk", {{"name", "Research"},
                                     {"category", "Work"},
                                     {"description", "About research"},
                                     {"systemPrompt", "You are careful."},
                                     {"enrichedData", R"({"workflowStarters":[]})"}});
    Json args = {{"deskId", made["id"]}, {"name", "Renamed"}, {"category", "Home"}};
    // Adds the case's keys to the three common ones; a null is added as a value and so still
    // counts as named.
    args.update(tc.named);
    Json d = a.ok("update_desk", args);
    EXPECT_EQ(d["name"], "Renamed");
    EXPECT_EQ(d["category"], "Home");
    EXPECT_EQ(d["description"], tc.description);
    EXPECT_EQ(d["systemPrompt"], tc.system_prompt);
    for (const char* kept : {"id", "integrations", "theme", "enrichedData", "position", "createdAt"})
      EXPECT_EQ(d[kept], made[kept]) << kept;
    // The desks of earlier cases are still in the table, so this one is looked up by id and not by
    // place.
    Json listed;
    for (const auto& x : a.ok("get_desks"))
      if (x["id"] == made["id"]) listed = x;
    // A cleared text is listed as null here, unlike one left out at creation, which is listed as
    // an empty text.
    EXPECT_EQ(listed, d);
  }
}

TEST(Desks, ArgumentErrorsNameTheFirstFailingKey) {
  ChatApp a;
  a.t.sign_in();
  // Two things are wrong, the missing deskId and the number given as name; only deskId is
  // reported.
  EXPECT_EQ(a.err("update_desk", {{"name", 5}}),
            "invalid args `deskId` for command `update_desk`: command update_desk missing required key deskId");
  EXPECT_EQ(a.err("create_desk", {{"category", "x"}, {"description", "d"}}),
            "invalid args `name` for command `create_desk`: command create_desk missing required key name");
}

TEST(Desks, PositionsApplyTogetherOrNotAtAll) {
  ChatApp a;
  auto d1 = a.desk("one"), d2 = a.desk("two"), d3 = a.desk("three");
  // Reads the positions back through the listing, so each check sees what is stored and not what a
  // command answered.
  auto positions = [&] {
    std::map<std::string, int> m;
    for (auto& d : a.ok("get_desks")) m[d["id"]] = d["position"];
    return m;
  };
  // Both record forms, an unknown id, equal and negative positions.
  a.ok("update_desk_positions",
       {{"positions", Json::array({{{"id", d1}, {"position", 5}}, Json::array({d2, -1}),
                                   {{"id", "desk-none"}, {"position", 9}}, {{"id", d3}, {"position", 5}}})}});
  // The array form [id, position] works like the object form, the unknown id is passed over
  // without an error, and d1 and d3 may share position 5.
  EXPECT_EQ(positions(), (std::map<std::string, int>{{d1, 5}, {d2, -1}, {d3, 5}}));
  // An empty list is valid and changes nothing.
  a.ok("update_desk_positions", {{"positions", Json::array()}});

  struct Case {
    Json element;
    std::string message;
  };
  // Each element breaks one rule: a missing key, a fraction, a number one above the 32-bit
  // maximum, an id that is no string, an array that is too short or too long, or a value that is
  // neither object nor array.
  const Case bad[] = {
      {{{"id", d1}}, "missing field `position`"},
      {{{"position", 1}}, "missing field `id`"},
      {{{"id", d1}, {"position", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {{{"id", d1}, {"position", 2147483648LL}}, "invalid value: integer `2147483648`, expected i32"},
      {{{"id", 3}, {"position", 1}}, "invalid type: integer `3`, expected a string"},
      {Json::array({d1}), "invalid length 1, expected struct DeskPosition with 2 elements"},
      {Json::array({d1, 1, 2}), "invalid length 3, expected fewer elements in array"},
      {"x", "invalid type: string \"x\", expected struct DeskPosition"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(dump_json(c.element));
    // The valid element comes first and would move d1 to 0. That d1 is still at 5 afterwards shows
    // the list is checked as a whole before it is applied.
    Json list = Json::array({{{"id", d1}, {"position", 0}}, c.element});
    EXPECT_EQ(a.err("update_desk_positions", {{"positions", list}}),
              "invalid args `positions` for command `update_desk_positions`: " + c.message);
    EXPECT_EQ(positions()[d1], 5);
  }

  // A statement that fails half-way rolls every element back.
  auto c = a.db();
  // The trigger refuses d3 only, which is last in the list below. The updates of d1 and d2 have
  // therefore already run when the third fails, and their old positions return only through a
  // rollback.
  ASSERT_TRUE(c.execute_batch("CREATE TRIGGER refuse BEFORE UPDATE OF position ON desks WHEN NEW.id = '" + d3 +
                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_EQ(a.err("update_desk_positions",
                  {{"positions", Json::array({{{"id", d1}, {"position", 0}}, {{"id", d2}, {"position", 0}},
                                              {{"id", d3}, {"position", 0}}})}}),
            "Failed to update position for desk " + d3 + ": refused");
  EXPECT_EQ(positions(), (std::map<std::string, int>{{d1, 5}, {d2, -1}, {d3, 5}}));
}

TEST(Desks, DeleteCascadesAndProtectsTheHelpDesk) {
  ChatApp a;
  auto id = a.desk("Doomed");
  auto keep = a.desk("Kept");
  EXPECT_EQ(a.err("delete_desk", {{"deskId", id}}), "Not authenticated");
  a.t.sign_in();
  // Both desks get a conversation with one tool item, so the counts after the deletion can tell a
  // cascade from a wiped table.
  int64_t conv = a.conversation(id);
  int64_t kept_conv = a.conversation(keep);
  a.ok("save_chat_message_item", {{"item", ChatApp::item("i1", conv, 1, "tool_execution")}});
  a.ok("save_chat_message_item", {{"item", ChatApp::item("i2", kept_conv, 1, "tool_execution")}});
  a.ok("create_prompt", {{"request", {{"deskId", id}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}});
  auto c = a.db();
  // The server, its capability and its error are inserted by SQL. The capability refers to the
  // server and not to the desk, so it goes only if the deletion carries on through the server.
  ASSERT_TRUE(c.execute("INSERT INTO mcp_servers (desk_id, name, transport_type) VALUES (?1, 'files', 'stdio')", id));
  int64_t server = c.last_insert_rowid();
  ASSERT_TRUE(c.execute("INSERT INTO mcp_server_capabilities (server_id, capability_type, name, namespaced_name) "
                        "VALUES (?1, 'tool', 'read', 'files.read')",
                        server));
  ASSERT_TRUE(c.execute("INSERT INTO mcp_errors (desk_id, server_id, error_message) VALUES (?1, ?2, 'e')", id, server));
  EXPECT_EQ(a.ok("get_desk_tool_calls_count", {{"deskId", id}}), 1);

  EXPECT_EQ(a.ok("delete_desk", {{"deskId", id}}), nullptr);
  // These tables hold rows of the doomed desk alone, so each must end up empty.
  for (const char* table : {"prompts", "mcp_servers", "mcp_server_capabilities", "mcp_errors"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(a.count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM conversations"), 1);  // the other desk's
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM chat_message_items"), 1);
  // Counting for a desk that is gone answers 0 and is no error, whereas deleting it a second time
  // is one.
  EXPECT_EQ(a.ok("get_desk_tool_calls_count", {{"deskId", id}}), 0);
  EXPECT_EQ(a.ok("get_desk_tool_calls_count", {{"deskId", keep}}), 1);
  EXPECT_EQ(a.err("delete_desk", {{"deskId", id}}), "Desk not found");

  // Protection goes by the exact name, whatever the desk was first called.
  auto help = a.desk("Help Desk");
  EXPECT_EQ(a.err("delete_desk", {{"deskId", help}}), "Cannot delete the Help Desk");
  // Renaming an ordinary desk to Help Desk protects it, and renaming the other to lower case takes
  // its protection away.
  a.ok("update_desk", {{"deskId", keep}, {"name", "Help Desk"}, {"category", "x"}});
  EXPECT_EQ(a.err("delete_desk", {{"deskId", keep}}), "Cannot delete the Help Desk");
  a.ok("update_desk", {{"deskId", help}, {"name", "help desk"}, {"category", "x"}});
  EXPECT_EQ(a.ok("delete_desk", {{"deskId", help}}), nullptr);
  // The one desk left is the renamed one whose deletion was refused.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM desks"), 1);
}

TEST(Desks, RecentResourcesCountIgnoresTheDesk) {
  ChatApp a;
  auto c = a.db();
  // Only r1, used a day ago, is counted. The 40 days of r2 are too long ago, and r3 has no access
  // time at all.
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO resources (id, path, name, resource_type, last_accessed) VALUES "
      "('r1', '/a', 'a', 'file', datetime('now', '-1 days')), ('r2', '/b', 'b', 'file', datetime('now', '-40 days')), "
      "('r3', '/c', 'c', 'file', NULL)"));
  // An unknown desk and a new one get the same count, since the desk id does not narrow the query.
  EXPECT_EQ(a.ok("get_desk_resources_count", {{"deskId", "desk-none"}}), 1);
  EXPECT_EQ(a.ok("get_desk_resources_count", {{"deskId", a.desk("x")}}), 1);
}

TEST(Desks, LookupHasThreeOutcomes) {
  ChatApp a;
  auto id = a.desk("A");
  auto found = chat::get_desk_by_id(id);
  // The outer result says whether the lookup worked and the inner one whether the desk exists, so
  // the outer one must be tested before it is dereferenced.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "A");
  auto none = chat::get_desk_by_id("desk-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Without a creation time the row is still found but cannot be read. That is reported as an
  // error and not as a missing desk.
  ASSERT_TRUE(a.db().execute("UPDATE desks SET created_at = NULL WHERE id = ?1", id));
  auto broken = chat::get_desk_by_id(id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Invalid column type Null at index: 9, name: created_at");
}
