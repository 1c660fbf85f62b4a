// A long list answer is read from both ends: its last items first, then the pieces before them
// from the start, which, read in order, give back exactly the list that the whole text gives.
// Anything that is not a long list answer, or does not scan, travels whole or ends in a fault.
#include <gtest/gtest.h>

#include "shell/bridge_protocol.hpp"
#include "shell/list_pieces.hpp"

namespace quillora::shell {
namespace {

// Items whose text holds everything that could be taken for a border between items.
Json tricky_items(size_t n) {
  static const char* texts[] = {"plain",          "a, b], c}",       "\"quoted\", [x]",   "ends in a backslash \\",
                                "\\\"still in\\\"", "{\"key\": [1,2]}", "Grüße, ünïcödé ✓", ""};
  Json list = Json::array();
  for (size_t i = 0; i < n; ++i) {
    if (i % 11 == 5) {  // now and then an item that is no object
      list.push_back(i % 2 ? Json(texts[i % std::size(texts)]) : Json(static_cast<int64_t>(i)));
      continue;
    }
    list.push_back({{"item_id", "seed_" + std::to_string(i + 1)},
                    {"content", texts[i % std::size(texts)]},
                    {"tool_calls", i % 3 ? Json(nullptr) : Json::array({Json::object({{"args", {{"q", "]}\\"}}}}), 7})},
                    {"sequence", static_cast<int64_t>(i)}});
  }
  return list;
}

Json read_range(std::string_view text, ListAnswer::Range r) {
  Json piece = Json::parse("[" + std::string(text.substr(r.begin, r.end - r.begin)) + "]");
  EXPECT_EQ(piece.size(), r.items);
  return piece;
}

TEST(ListAnswer, TheLastItemsThenThePiecesFromTheStartAreTheWholeList) {
  struct Case {
    size_t items, last, each;
    std::vector<size_t> pieces;  // items per piece before the last ones
  } cases[] = {
      {2500, 100, 1000, {1000, 1000, 400}},
      {1100, 100, 1000, {1000}},
      {101, 100, 1000, {1}},
      {10, 3, 4, {4, 3}},
      {10, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    Json list = tricky_items(c.items);
    for (bool spaced : {false, true}) {
      std::string text = spaced ? " { \"id\" : -12 , \"ok\" : true , \"value\" : " + list.dump(1) + " } \n"
                                : bridge::answer_message(12, list);
      SCOPED_TRACE(std::to_string(c.items) + (spaced ? " spaced" : ""));
      auto answer = ListAnswer::open(text, c.last);
      ASSERT_TRUE(answer);
      Json newest = read_range(text, answer->newest());
      EXPECT_EQ(newest, Json(std::vector<Json>(list.end() - static_cast<long>(c.last), list.end())));
      Json whole = Json::array();
      std::vector<size_t> sizes;
      while (auto piece = answer->next(c.each)) {
        sizes.push_back(piece->items);
        for (auto& item : read_range(text, *piece)) whole.push_back(std::move(item));
      }
      EXPECT_TRUE(answer->done());
      EXPECT_FALSE(answer->fault());
      EXPECT_EQ(sizes, c.pieces);
      for (auto& item : newest) whole.push_back(std::move(item));
      EXPECT_EQ(whole, list);
    }
  }
}

TEST(ListAnswer, WhatIsNotALongListAnswerTravelsWhole) {
  const std::string long_list = tricky_items(120).dump();
  const std::string cases[] = {
      bridge::answer_message(3, tricky_items(100)),                             // not longer than the last items
      bridge::answer_message(3, Json::array()),
      bridge::answer_message(3, Result<Json>(fail("no such conversation"))),  // a failure
      bridge::answer_message(3, Json::object({{"items", tricky_items(120)}})),  // not a list
      "{\"id\":\"3\",\"ok\":true,\"value\":" + long_list + "}",                 // not a call number
      "{\"ok\":true,\"id\":3,\"value\":" + long_list + "}",                     // another order
      "{\"id\":3,\"ok\":true,\"value\":" + long_list + "}x",                    // more after the answer
      "{\"id\":3,\"ok\":true,\"value\":" + long_list,                           // cut short
      "{\"id\":3,\"ok\":true,\"value\":[" + std::string(200, ',') + "]}",      // no items between commas
      "{\"id\":3,\"ok\":true,\"value\":[" + std::string(200, 'x') + "\"]}",   // a string never opened
  };
  for (const auto& text : cases) EXPECT_FALSE(ListAnswer::open(text)) << text.substr(0, 80);
}

TEST(ListAnswer, APieceThatDoesNotScanIsAFault) {
  // The ends scan; the middle holds a string that never closes before the last items.
  std::string tail;
  for (int i = 0; i < 100; ++i) tail += ",1";
  std::string text = "{\"id\":3,\"ok\":true,\"value\":[1,\"open" + tail + "]}";
  auto answer = ListAnswer::open(text);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->next());
  EXPECT_TRUE(answer->fault());
  EXPECT_FALSE(answer->done());
}

}  // namespace
}  // namespace quillora::shell
