// A long list answer is read in pieces: its last items first, then the pieces the page asks for,
// in whatever order, which give back exactly the items that the whole text gives. Anything that is
// not a long list answer, or does not scan, travels whole.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "shell/bridge_protocol.hpp"
#include "shell/list_pieces.hpp"

namespace quillora::shell {
namespace {

// Items whose text holds everything that could be taken for a border between items.
Json tricky_items(size_t n) {
  static const char* texts[] = {"plain",          "a, b], c}",       "\"quoted\", [x]",   "ends in a backslash \\",
                                "\\\"still in\\\"", "{\"key\": [1,2]}", "Grüße, ünïcödé ✓", "",
                                "a text longer than sixteen bytes with \"quotes\", ], } and \\ at odd places \\\""};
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

TEST(ListAnswer, TheLastItemsAndThePiecesAskedForInAnyOrderAreTheWholeList) {
  struct Case {
    size_t items, last;
    std::vector<std::pair<size_t, size_t>> asked;  // [from, to) of the pieces, in the order asked
  } cases[] = {
      {2500, 100, {{0, 1000}, {1000, 2000}, {2000, 2400}}},
      {2500, 100, {{1400, 2400}, {400, 1400}, {0, 400}}},      // back from the newest ones
      {2500, 100, {{1000, 2000}, {0, 1000}, {2000, 2400}}},    // the middle first
      {1100, 100, {{0, 1000}}},
      {101, 100, {{0, 1}}},
      {10, 3, {{4, 7}, {0, 4}}},
      {10, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}},
      {10, 3, {{0, 5}, {2, 7}}},  // pieces that overlap
  };
  for (const auto& c : cases) {
    Json list = tricky_items(c.items);
    for (bool spaced : {false, true}) {
      std::string text = spaced ? " { \"id\" : -12 , \"ok\" : true , \"value\" : " + list.dump(1) + " } \n"
                                : bridge::answer_message(12, list);
      SCOPED_TRACE(std::to_string(c.items) + " items, first piece " + std::to_string(c.asked[0].first) +
                   (spaced ? ", spaced" : ""));
      auto answer = ListAnswer::open(text, c.last);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->count(), c.items);
      auto slice = [&](size_t from, size_t to) {
        return Json(std::vector<Json>(list.begin() + static_cast<long>(from), list.begin() + static_cast<long>(to)));
      };
      EXPECT_EQ(read_range(text, answer->newest()), slice(c.items - c.last, c.items));
      for (auto [from, to] : c.asked) {
        EXPECT_FALSE(answer->done());
        auto piece = answer->items(from, to);
        ASSERT_TRUE(piece);
        EXPECT_EQ(read_range(text, *piece), slice(from, to));
      }
      EXPECT_TRUE(answer->done());
      // A piece asked for again is given again.
      EXPECT_EQ(read_range(text, *answer->items(0, 1)), slice(0, 1));
    }
  }
}

// Lists of every shape the scan meets, of random sizes so that strings, runs of backslashes and
// escaped quotes fall on every place of the 64-byte blocks it reads: the length and every item as
// the whole text gives them.
TEST(ListAnswer, EveryItemOfRandomListsIsFoundWhereTheWholeTextHasIt) {
  std::mt19937 random(43);
  auto text_of = [&](size_t most) {
    static const std::string parts[] = {"\\", "\"", "\\\"", "\\\\", ",", "[", "]", "{", "}", " ", "a", "ü", "\n", "\\u"};
    std::string t;
    for (size_t n = random() % most; n > 0; --n) t += parts[random() % std::size(parts)];
    return t;
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (random() % (depth > 2 ? 4 : 6)) {
      case 0: return text_of(90);
      case 1: return static_cast<int64_t>(random() % 1000) - 500;
      case 2: return nullptr;
      case 3: return random() % 2 == 0;
      case 4: {
        Json list = Json::array();
        for (size_t n = random() % 4; n > 0; --n) list.push_back(value(depth + 1));
        return list;
      }
      default: {
        Json object = Json::object();
        for (size_t n = random() % 4; n > 0; --n) object[text_of(12)] = value(depth + 1);
        return object;
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    Json list = Json::array();
    for (size_t n = 101 + random() % 300; n > 0; --n) list.push_back(value(0));
    std::string text = random() % 2 ? bridge::answer_message(round, list)
                                      : "{ \"id\": " + std::to_string(round) + ", \"ok\": true, \"value\": " + list.dump(2) + " }";
    SCOPED_TRACE("round " + std::to_string(round));
    auto answer = ListAnswer::open(text);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->count(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(read_range(text, *answer->items(i, i + 1)), Json::array({list[i]})) << i;
    }
  }
}

TEST(ListAnswer, APieceOutsideTheListIsNothing) {
  std::string text = bridge::answer_message(3, tricky_items(150));
  auto answer = ListAnswer::open(text);
  ASSERT_TRUE(answer);
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 0}, {7, 7}, {9, 4}, {100, 151}, {150, 151}, {0, 1000}})
    EXPECT_FALSE(answer->items(from, to)) << from << ".." << to;
  EXPECT_TRUE(answer->items(149, 150));
  EXPECT_FALSE(answer->done()) << "the items asked for in vain were not given";
}

TEST(ListAnswer, WhatIsNotALongListAnswerTravelsWhole) {
  const std::string long_list = tricky_items(120).dump();
  std::string tail;
  for (int i = 0; i < 100; ++i) tail += ",1";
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
      "{\"id\":3,\"ok\":true,\"value\":[1,,2" + tail + "]}",                   // one place without an item
      "{\"id\":3,\"ok\":true,\"value\":[" + std::string(200, 'x') + "\"]}",   // a string never opened
      "{\"id\":3,\"ok\":true,\"value\":[1,\"open" + tail + "]}",              // a string never closed
      "{\"id\":3,\"ok\":true,\"value\":[1,\"an escaped quote\\\"" + tail + "]}",  // no end either
      "{\"id\":3,\"ok\":true,\"value\":[[1" + tail + "]}",                     // a bracket never closed
      "{\"id\":3,\"ok\":true,\"value\":[1]" + tail + "]}",                     // one closed too many
  };
  for (const auto& text : cases) EXPECT_FALSE(ListAnswer::open(text)) << text.substr(0, 80);
}

}  // namespace
}  // namespace quillora::shell
