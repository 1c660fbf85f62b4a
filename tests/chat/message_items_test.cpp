/*
 * Runs the chat item commands and functions against a real app database and checks rows, message
 * counts and events together. A save writes the item, raises the conversation's count and queues a
 * conversation-updated event, so tests drain the event queue before the step they measure. Single
 * saves take the caller's sequence number, while group appends assign numbers themselves and
 * either store the whole group or nothing. Loading is checked both as records and as JSON text
 * written straight to a sink, and the two must agree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "chat/chat_fixture.hpp"
#include "chat/message_items.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/json_writer.hpp"

using namespace quillora;
using quillora::testing::ChatApp;

namespace {
// Starts from a signed-in user with one empty conversation, so counts over whole tables can be
// compared with exact numbers.
struct ItemsApp : ChatApp {
  std::string desk_id;
  int64_t conv = 0;
  ItemsApp() {
    desk_id = desk("A");
    t.sign_in();
    conv = conversation(desk_id);
    // Drains whatever setup queued, so that a later take() returns only what the test itself
    // caused.
    t.events->take();
  }
  // Reads through a fresh connection, so it sees only what earlier saves have committed.
  int64_t next() {
    auto c = db();
    return chat::get_next_sequence(c, conv);
  }
};
}  // namespace

TEST(MessageItems, SaveCountsRaisesEventAndLoadsBackAsStored) {
  ItemsApp a;
  Json tool = ChatApp::item("tool_exec_1", a.conv, 2, "tool_execution");
  // The broken JSON here and in result shows that these fields are kept as plain text: parsing
  // them on save or load would fail or alter them.
  tool["parameters"] = "{not json";
  tool["result"] = "[1,2";
  tool["file_resource_ids"] = "[\"r\"]";
  tool["execution_time_ms"] = 12;
  tool["round_number"] = 1;
  EXPECT_EQ(a.ok("save_chat_message_item", {{"item", tool}}), nullptr);
  auto events = a.t.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "conversation-updated");
  EXPECT_EQ(dump_json(events[0].second),
            R"({"conversationId":)" + std::to_string(a.conv) + R"(,"title":"New Chat","messageCount":1})");
  // Sequence 1 is saved after sequence 2, so the load below can put user_1 first only by sorting
  // on sequence, not on insertion.
  a.ok("save_chat_message_item", {{"item", ChatApp::item("user_1", a.conv, 1)}});
  EXPECT_EQ(a.t.events->take().at(0).second["messageCount"], 2);

  Json items = a.ok("load_chat_message_items", {{"conversationId", a.conv}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["item_id"], "user_1");
  EXPECT_EQ(items[0]["round_number"], nullptr);
  EXPECT_EQ(items[0]["thoughts"], nullptr);
  EXPECT_EQ(items[1]["parameters"], "{not json");
  EXPECT_EQ(items[1]["result"], "[1,2");
  EXPECT_EQ(items[1]["file_resource_ids"], "[\"r\"]");
  EXPECT_EQ(items[1]["execution_time_ms"], 12);
  // The database's insertion time, not the record's.
  EXPECT_TRUE(std::regex_match(items[1]["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  Json conv = a.ok("get_conversation", {{"id", a.conv}});
  EXPECT_EQ(conv["messageCount"], 2);
  // An unknown conversation is an empty list, not an error.
  EXPECT_EQ(a.ok("load_chat_message_items", {{"conversationId", 4242}}), Json::array());
}

TEST(MessageItems, RefusedItemsChangeNothingAndRaiseNothing) {
  ItemsApp a;
  a.ok("save_chat_message_item", {{"item", ChatApp::item("dup", a.conv, 1)}});
  a.t.events->take();
  struct Case {
    Json item;
    std::string message;
  };
  // One case per database constraint: a repeated id under a new sequence, a type outside the
  // permitted four, and a conversation id that has no row. The text SQLite reports must reach the
  // caller unchanged.
  const Case cases[] = {
      {ChatApp::item("dup", a.conv, 2), "UNIQUE constraint failed: chat_message_items.item_id"},
      {ChatApp::item("bad_type", a.conv, 2, "robot"), "CHECK constraint failed: item_type IN ('user', 'assistant', 'tool_execution', 'system')"},
      {ChatApp::item("orphan", a.conv + 100, 1), "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(a.err("save_chat_message_item", {{"item", c.item}}), c.message);
    EXPECT_TRUE(a.t.events->take().empty());
  }
  // A conversation whose title cannot be read back: the item is not kept and not counted.
  ASSERT_TRUE(a.db().execute("UPDATE conversations SET title = NULL WHERE id = ?1", a.conv));
  EXPECT_EQ(a.err("save_chat_message_item", {{"item", ChatApp::item("late", a.conv, 2)}}),
            "Invalid column type Null at index: 0, name: title");
  EXPECT_TRUE(a.t.events->take().empty());
  // Only the first "dup" remains in both the table and the counter: a save that fails while
  // reading the title may leave neither its row nor its increment behind.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM chat_message_items"), 1);
  EXPECT_EQ(a.count("SELECT message_count FROM conversations"), 1);

  Json no_created = ChatApp::item("x", a.conv, 3);
  // The caller has to send created_at even though a load returns the database's own insertion
  // time.
  no_created.erase("created_at");
  EXPECT_EQ(a.err("save_chat_message_item", {{"item", no_created}}),
            "invalid args `item` for command `save_chat_message_item`: missing field `created_at`");
}

TEST(MessageItems, NextSequenceAndOrderOfEqualSequences) {
  ItemsApp a;
  EXPECT_EQ(a.next(), 1);
  for (auto [id, seq] : std::vector<std::pair<std::string, int>>{{"e", 5}, {"a", 1}, {"b", 2}})
    a.ok("save_chat_message_item", {{"item", ChatApp::item(id, a.conv, seq)}});
  // The next number is the highest stored one plus one, here 5 + 1, and not the number of items
  // plus one, which would give 4.
  EXPECT_EQ(a.next(), 6);
  // Equal sequences load in the order they were saved.
  for (const char* id : {"z2", "y2", "x2"}) a.ok("save_chat_message_item", {{"item", ChatApp::item(id, a.conv, 2)}});
  std::vector<std::string> order;
  for (auto& i : a.ok("load_chat_message_items", {{"conversationId", a.conv}})) order.push_back(i["item_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "z2", "y2", "x2", "e"}));

  auto c = a.db();
  // A conversation without items starts at 1. Once the table is dropped the query itself fails,
  // and the function again answers 1 instead of reporting an error.
  EXPECT_EQ(chat::get_next_sequence(c, 777), 1);
  ASSERT_TRUE(c.execute_batch("DROP TABLE chat_message_items"));
  EXPECT_EQ(chat::get_next_sequence(c, a.conv), 1);
}

TEST(MessageItems, UnreadableRowFailsTheWholeLoad) {
  ItemsApp a;
  a.ok("save_chat_message_item", {{"item", ChatApp::item("a", a.conv, 1)}});
  a.ok("save_chat_message_item", {{"item", ChatApp::item("b", a.conv, 2)}});
  // SQLite keeps text that is not a number as text even in an integer column, so the row stays
  // stored but can't be read as a number. Item "a" is still readable, yet the load returns the
  // error and no partial list.
  ASSERT_TRUE(a.db().execute("UPDATE chat_message_items SET sequence = 'x' WHERE item_id = 'b'"));
  EXPECT_EQ(a.err("load_chat_message_items", {{"conversationId", a.conv}}),
            "Invalid column type Text at index: 3, name: sequence");
}

TEST(MessageItems, ConcurrentWritersAreAllStoredAndCounted) {
  ItemsApp a;
  constexpr int kWriters = 4, kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto conn = db::open_app_database();
        // The number is read before the save and on another connection, so two writers may get the
        // same one. That is accepted on this path, and the test checks rows and counts but not
        // sequences.
        int64_t seq = conn ? chat::get_next_sequence(*conn, a.conv) : 1;
        auto item = chat::ChatMessageItem::from_json(ChatApp::item(fmt::format("w{}_{}", w, i), a.conv, seq));
        if (!item || !chat::save_chat_message_item(*a.t.app, *item)) ++failures;
      }
    });
  // The writers hold references to locals of this test, and the totals are final only after the
  // joins.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM chat_message_items"), kWriters * kEach);
  EXPECT_EQ(a.ok("get_conversation", {{"id", a.conv}})["messageCount"], kWriters * kEach);
  auto events = a.t.events->take();
  ASSERT_EQ(events.size(), static_cast<size_t>(kWriters * kEach));
  // Events of different threads can arrive in any order, so the counts are gathered in a set. With
  // 4 × 15 = 60 saves, 60 distinct values whose highest is 60 mean that no save reported a count
  // another save had already reported.
  std::set<int> counts;
  for (auto& [name, payload] : events) counts.insert(payload["messageCount"].get<int>());
  EXPECT_EQ(counts.size(), static_cast<size_t>(kWriters * kEach));  // every event carries its own new count
  EXPECT_EQ(*counts.rbegin(), kWriters * kEach);
}

namespace {
// Builds an item for a group append. Sequence 0 is only a placeholder that the append overwrites,
// and an empty next_id means that a taken id can't be replaced.
chat::NewItem new_item(const std::string& id, int64_t conversation, std::function<std::string()> next_id = {},
                       const std::string& type = "user") {
  auto item = chat::ChatMessageItem::from_json(ChatApp::item(id, conversation, 0, type));
  if (!item) throw std::runtime_error(item.error());
  return {std::move(*item), std::move(next_id)};
}

// Returns the ids in load order, so comparing the result checks the numbering as well as which
// items exist.
std::vector<std::string> stored_ids(ItemsApp& a) {
  std::vector<std::string> out;
  for (auto& i : a.ok("load_chat_message_items", {{"conversationId", a.conv}})) out.push_back(i["item_id"]);
  return out;
}
}  // namespace

TEST(MessageItems, AppendNumbersEachItemInsideItsTransactionWhileOthersWrite) {
  ItemsApp a;
  // Each writer appends one item at a time on its own connection, as turns of several windows or
  // processes do; a number read before the insert's transaction would be shared.
  constexpr int kWriters = 5, kEach = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<chat::NewItem> one{new_item(fmt::format("w{}_{}", w, i), a.conv)};
        if (!chat::append_chat_message_items(*a.t.app, one)) ++failures;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  std::set<int64_t> sequences;
  for (auto& i : a.ok("load_chat_message_items", {{"conversationId", a.conv}})) sequences.insert(i["sequence"].get<int64_t>());
  EXPECT_EQ(sequences.size(), static_cast<size_t>(kWriters * kEach)) << "no two items share a number";
  // 5 × 12 = 60 distinct numbers from 1 to 60 leave no gap, so the numbering is dense as well as
  // unique.
  EXPECT_EQ(*sequences.begin(), 1);
  EXPECT_EQ(*sequences.rbegin(), kWriters * kEach);
  EXPECT_EQ(a.ok("get_conversation", {{"id", a.conv}})["messageCount"], kWriters * kEach);
}

TEST(MessageItems, AppendedGroupIsNumberedInOrderCountedOnceAndAnnouncedPerItem) {
  ItemsApp a;
  // Starting at 7 separates the number from the count: the group must continue at 8, 9 and 10
  // while the message count goes from 1 to 4.
  a.ok("save_chat_message_item", {{"item", ChatApp::item("before", a.conv, 7)}});
  a.t.events->take();
  std::vector<chat::NewItem> group{new_item("g1", a.conv), new_item("g2", a.conv, {}, "assistant"),
                                   new_item("g3", a.conv, {}, "tool_execution")};
  ASSERT_TRUE(chat::append_chat_message_items(*a.t.app, group));
  // The append writes the assigned numbers back into the caller's vector.
  EXPECT_EQ(group[0].item.sequence, 8);
  EXPECT_EQ(group[2].item.sequence, 10);
  EXPECT_EQ(stored_ids(a), (std::vector<std::string>{"before", "g1", "g2", "g3"}));
  auto events = a.t.events->take();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "conversation-updated");
    // One item was stored beforehand, so the three events carry 2, 3 and 4, not the final 4 three
    // times.
    EXPECT_EQ(events[i].second["messageCount"], static_cast<int>(i) + 2) << "the count as it stood after the item";
  }
  EXPECT_EQ(a.ok("get_conversation", {{"id", a.conv}})["messageCount"], 4);
}

TEST(MessageItems, TakenIdMovesOnToTheNextOrFailsTheWholeGroup) {
  ItemsApp a;
  a.ok("save_chat_message_item", {{"item", ChatApp::item("taken_1", a.conv, 1)}});
  a.ok("save_chat_message_item", {{"item", ChatApp::item("taken_2", a.conv, 2)}});
  a.t.events->take();

  // An id stored by another writer is followed by the next free one.
  int calls = 0;
  // The first call gives taken_2, which is also stored, and the second gives taken_3. The append
  // must therefore keep asking until an id is free, and write the id it used back into the group.
  std::vector<chat::NewItem> moving{new_item("taken_1", a.conv, [&calls] { return fmt::format("taken_{}", ++calls + 1); })};
  ASSERT_TRUE(chat::append_chat_message_items(*a.t.app, moving));
  EXPECT_EQ(moving[0].item.item_id, "taken_3");
  EXPECT_EQ(a.t.events->take().size(), 1u);

  struct Case {
    const char* name;
    std::vector<chat::NewItem> group;
    // Zero-based position in the group of the item that was refused.
    size_t failing;
    std::string message;
  };
  // In both cases the refused item comes last, after items that would be accepted alone, so a pass
  // requires those earlier inserts to be undone.
  Case cases[] = {
      {"an id that cannot move on", {new_item("fresh", a.conv), new_item("taken_2", a.conv)}, 1,
       "UNIQUE constraint failed: chat_message_items.item_id"},
      {"a later item refused",
       {new_item("ok_1", a.conv), new_item("ok_2", a.conv), new_item("odd", a.conv, {}, "robot")}, 2,
       "CHECK constraint failed: item_type IN ('user', 'assistant', 'tool_execution', 'system')"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chat::append_chat_message_items(*a.t.app, c.group);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().item, c.failing);
    EXPECT_EQ(r.error().error, c.message);
    EXPECT_TRUE(a.t.events->take().empty());
  }
  // taken_3 comes from the successful append above; fresh, ok_1 and ok_2 must be absent.
  EXPECT_EQ(stored_ids(a), (std::vector<std::string>{"taken_1", "taken_2", "taken_3"})) << "nothing of a failed group";
  EXPECT_EQ(a.ok("get_conversation", {{"id", a.conv}})["messageCount"], 3);
}

namespace {
// The answer of load_chat_message_items as every route takes it: the text its writer writes, or the
// error it answered instead.
struct Written {
  std::optional<std::string> text;
  std::optional<std::string> error;
};
// The callback fills locals by reference, so the result depends on the command answering before
// dispatch_command returns.
Written load_written(ItemsApp& a, int64_t conversation) {
  Written out;
  commands::Call c;
  c.command = "load_chat_message_items";
  c.payload = Json{{"conversationId", conversation}};
  c.app = a.t.app;
  c.respond = [&](commands::Answer answer) {
    if (!answer) return void(out.error = answer.error());
    // An answer built as a JSON tree is recorded as an error, so the test fails if the command
    // stops writing its list directly.
    if (!answer.is_written()) return void(out.error = "answered as a tree");
    std::string text;
    JsonWriter w([&](const char* p, size_t n) { text.append(p, n); }, 16);
    auto wrote = answer.write_value(w);
    // Flushing comes before the text is moved out, since the writer may still hold its last bytes.
    w.flush();
    // Text is kept only if the write succeeded, so output cut short by a bad row is never taken
    // for an answer.
    if (wrote)
      out.text = std::move(text);
    else
      out.error = wrote.error();
  };
  EXPECT_TRUE(commands::dispatch_command(c));
  return out;
}
}  // namespace

// The list is written row by row: the same text as the JSON of its records for every kind of stored
// value, and the same errors, each answered once.
TEST(MessageItems, WrittenListIsTheTextOfTheListWithItsErrors) {
  ItemsApp a;
  Json tool = ChatApp::item("t", a.conv, 3, "tool_execution");
  // The values mix quotes, a newline, a tab, markup characters, an accented letter, an emoji and a
  // null, so any difference in escaping between the two forms shows up.
  tool.update({{"round_number", 2}, {"tool_name", "fetch"}, {"tool_use_id", "u1"}, {"execution_id", "e1"},
               {"parameters", R"({"q":"\"quoted\"\n"})"}, {"result", "r\u00e9sultat \U0001F600"}, {"error", nullptr},
               {"execution_time_ms", 12}, {"level", "info"}, {"file_resource_ids", R"(["f1"])"},
               {"thoughts", "\t<b>&"}});
  // Saved out of order, with b and z sharing sequence 2; the list must come out as a, b, z, t.
  for (const Json& item : {ChatApp::item("b", a.conv, 2, "assistant"), ChatApp::item("a", a.conv, 1), tool,
                           ChatApp::item("z", a.conv, 2)})
    a.ok("save_chat_message_item", {{"item", item}});
  auto c = a.db();
  // Bytes that are not UTF-8 are stored as they came; both forms replace them alike.
  ASSERT_TRUE(c.execute("UPDATE chat_message_items SET content = CAST(X'41FF42' AS TEXT) WHERE item_id = 'z'"));
  int64_t empty = a.conversation(a.desk_id);

  struct Case {
    const char* what;
    int64_t conversation;
  };
  for (const Case& k : {Case{"items of every kind", a.conv}, Case{"no items", empty}, Case{"no conversation", 987654}}) {
    Written w = load_written(a, k.conversation);
    ASSERT_TRUE(w.text) << k.what << ": " << w.error.value_or("");
    EXPECT_FALSE(w.error) << k.what;
    auto records = chat::load_chat_message_items(k.conversation);
    ASSERT_TRUE(records) << k.what << ": " << records.error();
    const std::string expected = dump_json(chat::list_json(*records));
    EXPECT_EQ(*w.text, expected) << k.what;
    // Read back, the answer is the value of that text (bytes that are not UTF-8 replaced).
    auto tree = parse_json(expected);
    ASSERT_TRUE(tree) << k.what;
    EXPECT_EQ(dump_json(a.ok("load_chat_message_items", {{"conversationId", k.conversation}})), dump_json(*tree))
        << k.what << ": the answer read back";
  }
  // The stored bytes 41 FF 42 become A, the replacement character U+FFFD and B. The literal is
  // split because B is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_NE(load_written(a, a.conv).text->find("A\xEF\xBF\xBD" "B"), std::string::npos);

  // An argument error and an unreadable row answer as they do for every caller.
  {
    commands::Call bad;
    bad.command = "load_chat_message_items";
    bad.payload = Json{{"conversationId", "x"}};
    // Collecting answers in a vector makes a second response to the same call fail the comparison.
    std::vector<std::string> answers;
    bad.respond = [&](commands::Answer r) { answers.push_back(r ? "value" : r.error()); };
    commands::dispatch_command(bad);
    EXPECT_EQ(answers, std::vector<std::string>{a.err("load_chat_message_items", {{"conversationId", "x"}})});
  }
  // SQLite sorts text after integers, so z now follows the readable rows, and the error must still
  // replace the entire answer.
  ASSERT_TRUE(c.execute("UPDATE chat_message_items SET sequence = 'x' WHERE item_id = 'z'"));
  Written broken = load_written(a, a.conv);
  EXPECT_FALSE(broken.text);
  EXPECT_EQ(broken.error, "Invalid column type Text at index: 3, name: sequence");
}
