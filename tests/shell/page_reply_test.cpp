// The window's half of a page call, without a window: the call read from the page's message, and
// its answer written once into the text that carries it to the page.
#include <gtest/gtest.h>

#include "runtime/json_writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/page_reply.hpp"

namespace quillora::shell {
namespace {

// The whole text of a message to the page, wherever it is.
std::string reply_text(const SealedText& text) {
  if (!text.in_file()) return text.text();
  SealedView view(text.fd());
  EXPECT_TRUE(view.c_str()) << "the memory file is sealed and ends in a NUL byte";
  return std::string(view.text());
}

Json rows_of_text(size_t rows) {
  Json list = Json::array();
  for (size_t i = 0; i < rows; ++i) list.push_back({{"item_id", "row_" + std::to_string(i)}, {"content", "Grüße \"" + std::to_string(i) + "\""}});
  return list;
}

// A writer of the same list's text, failing or throwing at the end when asked to.
commands::ValueWriter rows_writer(size_t rows, int failure = 0) {
  return [list = rows_of_text(rows), failure](JsonWriter& w) -> Status {
    w.raw("[");
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) w.raw(",");
      w.value(list[i]);
    }
    if (failure == 1) return fail("row " + std::to_string(list.size()) + " could not be read");
    if (failure == 2) throw std::runtime_error("the writer broke");
    w.raw("]");
    return {};
  };
}

TEST(PageReply, EveryKindOfAnswerIsOneAnswerMessage) {
  const Json long_list = rows_of_text(9000);  // past the inline limit: a sealed memory file
  struct Case {
    const char* what;
    commands::Answer answer;
    std::string expected;
    bool in_file;
  };
  const Case cases[] = {
      {"value", Json({{"a", "b"}}), R"({"id":5,"ok":true,"value":{"a":"b"}})", false},
      {"error", fail("x\");alert(1);//"), R"({"id":5,"ok":false,"value":"x\");alert(1);//"})", false},
      {"written value", rows_writer(3), bridge::answer_message(5, rows_of_text(3)), false},
      {"long value", long_list, bridge::answer_message(5, long_list), true},
      {"long written value", rows_writer(9000), bridge::answer_message(5, long_list), true},
      {"failing writer", rows_writer(9000, 1), R"({"id":5,"ok":false,"value":"row 9000 could not be read"})", false},
      {"throwing writer", rows_writer(3, 2),
       R"({"id":5,"ok":false,"value":"the answer could not be written: the writer broke"})", false},
  };
  for (const auto& c : cases) {
    auto text = answer_text(5, c.answer);
    ASSERT_TRUE(text) << c.what;
    EXPECT_EQ(text->in_file(), c.in_file) << c.what;
    EXPECT_EQ(text->size(), c.expected.size()) << c.what;
    EXPECT_EQ(reply_text(*text), c.expected) << c.what;
  }
}

TEST(PageReply, EventsAreOneEventMessage) {
  auto text = event_text("conversation-updated", Json({{"id", 3}}));
  ASSERT_TRUE(text);
  EXPECT_EQ(reply_text(*text), R"({"event":"conversation-updated","payload":{"id":3}})");
}

// A message becomes a call of the window it came from, answered with its own id; a refused
// message makes no call and no answer; before the program has started each call is answered so.
TEST(PageReply, MessagesBecomeCallsAnsweredWithTheirId) {
  auto app = std::make_shared<AppContext>(Runtime::global(), nullptr);
  std::vector<std::string> sent;
  auto send = [&sent](SealedText text) { sent.push_back(reply_text(text)); };

  auto call = read_page_call(R"({"id":12,"cmd":"get_desks","args":{"a":1,"a":2}})", "main", app, send);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "get_desks");
  EXPECT_EQ(std::get<Json>(call->payload), Json({{"a", 2}}));
  ASSERT_EQ(call->repeated_members.size(), 1u);
  EXPECT_EQ(call->repeated_members[0].name, "a");
  EXPECT_EQ(call->window, "main");
  EXPECT_EQ(call->app, app);
  call->respond(Json("done"));
  EXPECT_EQ(sent, std::vector<std::string>{R"({"id":12,"ok":true,"value":"done"})"});

  sent.clear();
  for (const char* refused : {"", "[]", R"({"cmd":"x"})", R"({"id":1,"cmd":""})"})
    EXPECT_FALSE(read_page_call(refused, "main", app, send)) << refused;
  EXPECT_TRUE(sent.empty());

  EXPECT_FALSE(read_page_call(R"({"id":4,"cmd":"get_desks"})", "splashscreen", nullptr, send));
  EXPECT_EQ(sent, std::vector<std::string>{R"({"id":4,"ok":false,"value":"the program is still starting"})"});
}

}  // namespace
}  // namespace quillora::shell
