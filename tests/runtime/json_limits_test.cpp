// The one reader of outside JSON, the bounded line reader and the download limit.
#include <gtest/gtest.h>

#include <sstream>

#include "runtime/http_client.hpp"
#include "runtime/json.hpp"
#include "runtime/line_reader.hpp"
#include "support/mock_server.hpp"
#include "support/secret_watch.hpp"

using namespace quillora;

namespace {
std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
}  // namespace

TEST(JsonLimits, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the limit", arrays(max_json_depth), true},
      {"one past the limit", arrays(max_json_depth + 1), false},
      {"60,000 arrays", arrays(60000), false},
      {"objects past the limit", [] {
         std::string s;
         for (size_t i = 0; i <= max_json_depth; ++i) s += "{\"k\":";
         return s + "0" + std::string(max_json_depth + 1, '}');
       }(),
       false},
      {"unclosed brackets", std::string(100000, '['), false},
      {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"siblings never add up", [] {
         std::string s = "[";
         for (int i = 0; i < 2000; ++i) s += (i ? "," : "") + arrays(10);
         return s + "]";
       }(),
       true},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error());
    if (!c.ok && !r) EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << c.what << ": " << r.error();
  }
  EXPECT_EQ(find_excess_nesting("[[[]]]", 2), std::optional<size_t>(2));
}

TEST(JsonLimits, SizeAndDuplicateKeyOptions) {
  auto big = parse_json(std::string(65, ' ') + "1", {.max_bytes = 64});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "JSON text too large: 66 bytes, the limit is 64 bytes");
  EXPECT_TRUE(parse_json("[1,2]", {.max_bytes = 5}));

  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})"));
  auto dup = parse_json(R"({"b":{"a":1,"a":2}})", {.refuse_duplicate_keys = true});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `a`");
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])", {.refuse_duplicate_keys = true}));
  EXPECT_FALSE(parse_json("[1,", {.refuse_duplicate_keys = true}));
}

TEST(LineReader, LinesWithinTheLimitAreWholeAndLongerOnesDropped) {
  std::string input = "short\n" + std::string(100, 'x') + "\nexactly10!\n\nlast without newline";
  std::istringstream in(input);
  std::string line;
  struct Want {
    LineRead status;
    std::string text;
  } want[] = {{LineRead::Line, "short"},
              {LineRead::TooLong, ""},
              {LineRead::Line, "exactly10!"},
              {LineRead::Line, ""},
              {LineRead::TooLong, ""},
              {LineRead::End, ""}};
  for (const auto& w : want) {
    LineRead r = read_bounded_line(in, line, 10);
    EXPECT_EQ(r, w.status) << w.text;
    if (r == LineRead::Line) EXPECT_EQ(line, w.text);
    EXPECT_LE(line.capacity(), size_t{64});  // a dropped line never grows the buffer
  }
  std::istringstream empty("");
  EXPECT_EQ(read_bounded_line(empty, line, 10), LineRead::End);
}

TEST(DownloadLimits, ABodyPastItsLimitEndsTheTransferWithAnError) {
  quillora::testing::MockServer server;
  server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
  });
  std::string base = server.start();
  for (size_t limit : {size_t{1000}, size_t{(1 << 20) - 1}}) {
    auto r = http::send_blocking({.url = base + "/big", .max_body_bytes = limit});
    ASSERT_FALSE(r) << limit;
    EXPECT_EQ(r.error(), "response body larger than the limit of " + std::to_string(limit) + " bytes");
  }
  auto whole = http::send_blocking({.url = base + "/big", .max_body_bytes = 1 << 20});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->raw_body.size(), size_t{1} << 20);
}

// A reader's fault may reach a log line: it names what broke and where, never the text it read.
TEST(JsonFaults, AFaultNamesItsKindAndPlaceButNotTheTextItRead) {
  const std::string secret = "eyJhbGciOiJFZERTQSJ9.eyJlbWFpbCI6ImFAYi5jIn0.c2VjcmV0LXNpZ25hdHVyZQ";
  struct Case {
    const char* what;
    std::string text;
    const char* kind;
  } cases[] = {
      {"control character in the string", R"({"jwt":")" + secret.substr(0, 30) + "\n" + secret.substr(30) + R"("})",
       "control character"},
      {"bad escape", R"({"jwt":")" + secret + R"(\q"})", "forbidden character after backslash"},
      {"ends inside the string", R"({"jwt":")" + secret, "missing closing quote"},
      {"stray byte in the string", R"({"jwt":")" + secret + "\xff\"}", "ill-formed UTF-8"},
      {"just after the string", R"({"jwt":")" + secret + R"("x})", "invalid literal; expected '}'"},
      {"a number too large", R"({"pin":31415926535897e99999})", "number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_FALSE(quillora::testing::leaks(r.error(), secret)) << r.error();
    EXPECT_EQ(r.error().find("31415926535897"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.kind), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with("parse error at line ") || r.error() == "number overflow at byte 27") << r.error();
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
  }
}
