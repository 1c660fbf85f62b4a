// Written answers through the headless bridge: held whole before they go out, so that a list larger
// than the pieces it is held in goes out as one line, the same text as the list's JSON, and a row
// that cannot be read, after many that could, answers with its error alone.
#include <gtest/gtest.h>

#include <sstream>

#include "app/headless.hpp"
#include "chat/chat_fixture.hpp"
#include "chat/message_items.hpp"
#include "chat/records.hpp"
#include "runtime/free_memory.hpp"

using namespace quillora;
using quillora::testing::ChatApp;

namespace {
// The lines the bridge wrote for `line`, once its answer is out.
std::vector<std::string> answer_lines(headless::Bridge& bridge, std::ostringstream& out, const AppHandle& app,
                                      const std::string& line) {
  out.str("");
  bridge.handle_line(app, line);
  bridge.wait_idle();
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}
}  // namespace

TEST(HeadlessAnswers, AWrittenListGoesOutWholeOrAsItsErrorAlone) {
  ChatApp a;
  std::string desk = a.desk("Long");
  a.t.sign_in();
  int64_t conv = a.conversation(desk);
  // Items whose texts, escaped, end inside and beyond the pieces the answer is held in.
  const std::string unit = "line \"quoted\"\n\ttab caf\xc3\xa9 \x01 \\ ";
  for (int i = 1; i <= 4; ++i) {
    Json item = ChatApp::item("long_" + std::to_string(i), conv, i, i % 2 ? "user" : "assistant");
    std::string content;
    while (content.size() < held_piece_bytes * 2 / 3 + static_cast<size_t>(i) * 1000) content += unit;
    item["content"] = content;
    a.ok("save_chat_message_item", {{"item", item}});
  }
  auto records = chat::load_chat_message_items(conv);
  ASSERT_TRUE(records) << records.error();
  const std::string list = dump_json(chat::list_json(*records));
  ASSERT_GT(list.size(), 2 * held_piece_bytes);

  std::ostringstream out;
  headless::Bridge bridge(out);
  const std::string call = R"(","cmd":"load_chat_message_items","args":{"conversationId":)" + std::to_string(conv) + "}}";
  // Twice: the second answer is written into the pieces the first one left.
  for (const char* id : {"first", "again"}) {
    auto lines = answer_lines(bridge, out, a.t.app, std::string(R"({"id":")") + id + call);
    ASSERT_EQ(lines.size(), 1u) << id;
    EXPECT_TRUE(lines[0] == std::string(R"({"id":")") + id + R"(","ok":)" + list + "}")
        << id << ": the answer line is not the list's text; it begins " << lines[0].substr(0, 200);
  }

  // The last row in the list's order cannot be read: nothing of the rows before it goes out.
  auto c = a.db();
  ASSERT_TRUE(c.execute("UPDATE chat_message_items SET sequence = 'x' WHERE item_id = 'long_2'"));
  auto lines = answer_lines(bridge, out, a.t.app, R"({"id":"broken)" + call);
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"id":"broken","error":"Invalid column type Text at index: 3, name: sequence"})"});
}
