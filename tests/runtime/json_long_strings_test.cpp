// The reader's long string literals: read apart from the rest of the text, they give the same value
// and the same errors as the plain read of the library.
#include <gtest/gtest.h>

#include "runtime/json.hpp"

using namespace quillora;

namespace {
// What the library's own reader makes of a text: its value, or that it refuses it.
std::string library_reading(const std::string& text) {
  try {
    return Json::parse(text).dump();
  } catch (const std::exception&) {
    return "refused";
  }
}

std::string our_reading(const std::string& text, size_t long_string_bytes) {
  auto r = parse_json(text, {.long_string_bytes = long_string_bytes});
  return r ? r->dump() : "error: " + r.error();
}
}  // namespace

TEST(JsonLongStrings, ReadApartTheyGiveTheLibrarysValueOrError) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a value", R"({"a":"hello long world","b":1})"},
      {"every short escape", R"(["q\"b\\s\/l\bf\fn\nr\rt\t end"])"},
      {"unicode escapes", R"(["\u00e9\u4E2D\ud83d\ude00 \u0000 \u007f"])"},
      {"raw UTF-8", "[\"h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 end\"]"},
      {"a long key", R"({"a key long enough":1,"k":"v"})"},
      {"many, nested, between short ones",
       R"([["ab","longer one"],{"k":"another long one","x":[1,"c",{"deep key here":"deep value here"}]},"z"])"},
      {"a string alone", R"("a long string alone")"},
      {"the same key twice", R"({"a key long enough":1,"a key long enough":2})"},
      {"many members, one given twice, in nested objects", [] {
         std::string s = "{";
         for (int i = 0; i < 40; ++i) s += "\"key " + std::to_string(i % 37) + "\":{\"v\":\"value " + std::to_string(i) + "\"},";
         return s + "\"last\":[{}, {\"x\":{}}]}";
       }()},
      {"exactly at the bound", R"(["abcd","abc"])"},
      {"an empty string", R"(["","abcdef"])"},
      {"lone high surrogate", R"(["abcd\ud83dxyz"])"},
      {"lone low surrogate", R"(["abcd\ude00xyz"])"},
      {"high surrogate and a non-low one", R"(["abcd\ud83d\u0041"])"},
      {"unknown escape", R"(["abcd\xefgh"])"},
      {"short unicode escape", R"(["abcd\u12"])"},
      {"raw tab", "[\"abcd\tefgh\"]"},
      {"overlong UTF-8", "[\"abcd\xC0\x80xyz\"]"},
      {"UTF-8 surrogate", "[\"abcd\xED\xA0\x80xyz\"]"},
      {"cut UTF-8", "[\"abcd\xE4\xB8\"]"},
      {"error after a long string", R"({"a":"long string here" "b":1})"},
      {"error inside the structure after one", R"(["long string here",])"},
      {"unterminated", R"(["long string here)"},
      {"trailing text", R"(["long string here"] x)"},
  };
  for (const auto& c : cases) {
    // Read whole, the text gives the library's value or the reader's own error text.
    std::string whole = our_reading(c.text, SIZE_MAX);
    std::string library = library_reading(c.text);
    if (library == "refused") EXPECT_TRUE(whole.starts_with("error: ")) << c.what << ": " << whole;
    else EXPECT_EQ(whole, library) << c.what;
    for (size_t bound : {size_t{4}, size_t{1} << 20})
      EXPECT_EQ(our_reading(c.text, bound), whole) << c.what << " (long from " << bound << " bytes)";
  }
}

TEST(JsonLongStrings, LargeAnswersKeepTheirTextAndOrder) {
  std::string text(3u << 20, 'a');
  for (size_t i = 0; i < text.size(); i += 1000) text[i] = ' ';
  std::string body = R"({"id":"x","choices":[{"message":{"role":"assistant","content":")" + text +
                     R"(\n\u00e9"}}],"usage":{"n":1}})";
  auto r = parse_json(body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["choices"][0]["message"]["content"].get<std::string>(), text + "\n\xC3\xA9");
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "choices", "usage"}));
  EXPECT_EQ(r->dump(), Json::parse(body).dump());
}
