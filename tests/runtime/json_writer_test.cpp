// JSON written in pieces: the same text as one dump, in pieces no larger than the buffer.
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <vector>

#include "logging/utf8.hpp"
#include "runtime/json_writer.hpp"

namespace quillora {
namespace {

TEST(JsonWriter, WritesTheSameTextAsOneDumpInBoundedPieces) {
  Json value = Json::array();
  for (int i = 0; i < 2000; ++i) value.push_back({{"n", i}, {"text", std::string("caf\xc3\xa9 \xff ") + std::to_string(i)}});
  for (size_t buffer : {1u, 7u, 4096u, 1u << 20}) {
    std::string out;
    size_t largest = 0, pieces = 0;
    JsonWriter w(
        [&](const char* p, size_t n) {
          out.append(p, n);
          largest = std::max(largest, n);
          ++pieces;
        },
        buffer);
    // A long text given at once goes out in whole pieces too, beside what was buffered before it.
    const std::string long_text(3 * buffer + 5, 'x');
    w.raw("{\"v\":");
    w.value(value);
    w.raw(",\"l\":\"");
    w.raw(long_text);
    w.raw("\"}");
    EXPECT_LE(out.size(), w.written());
    w.flush();
    EXPECT_EQ(out, "{\"v\":" + dump_json(value) + ",\"l\":\"" + long_text + "\"}") << buffer;
    EXPECT_EQ(w.written(), out.size());
    EXPECT_LE(largest, buffer);
    if (buffer < out.size()) {
      EXPECT_GT(pieces, 1u);
    }
  }
}

// Strings, whole numbers and null written without a value to hold them: the same text as dump_json
// of the value, for every byte that needs escaping and every kind of invalid UTF-8.
TEST(JsonWriter, StringsAndNumbersAreWrittenAsTheirValuesDump) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::string strings[] = {
      "",
      "plain words",
      "quote \" backslash \\ slash /",
      controls,
      std::string("nul \0 inside", 13),
      "del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff byte",
      "cut \xe2\x82",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "beyond \xf4\x90\x80\x80",
      "\xc3",
  };
  // Each of them also inside longer plain text, at every place within and across eight-byte words.
  std::vector<std::string> texts(std::begin(strings), std::end(strings));
  for (const auto& inner : strings)
    for (size_t before = 0; before <= 17; ++before)
      for (size_t after : {size_t{0}, size_t{5}, size_t{16}})
        texts.push_back(std::string(before, 'p') + inner + std::string(after, 'q'));
  for (const char* one : {"\"", "\\", "\n", "\x1f", "\xc3\xa9", "\xff"})
    for (size_t at = 0; at <= 24; ++at) {
      std::string text(24, 'w');
      text.insert(at, one);
      texts.push_back(text);
    }
  for (const auto& text : texts) {
    std::string out;
    JsonWriter w([&](const char* p, size_t n) { out.append(p, n); }, 3);
    w.string(text);
    w.flush();
    EXPECT_EQ(out, dump_json(Json(text))) << ::testing::PrintToString(text);
    // The check reads eight bytes at a time where it can; sequence by sequence it says the same.
    bool valid = true;
    for (size_t i = 0, n; valid && i < text.size(); i += n) valid = (n = utf8_sequence_length(text, i)) != 0;
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
  }
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string out;
    JsonWriter w([&](const char* p, size_t size) { out.append(p, size); });
    w.integer(n);
    w.null();
    w.flush();
    EXPECT_EQ(out, dump_json(Json(n)) + "null");
  }
}

}  // namespace
}  // namespace quillora
