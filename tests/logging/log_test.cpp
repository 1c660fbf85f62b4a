/*
 * Pins down the logger's line format, target filtering, colour choice and escaping of control
 * characters. The fixture tests install a capture sink and send macro calls through the real
 * filter, while the format tests call the formatting functions directly and need no sink. Filter,
 * sink and tap belong to the logger and not to a test, so a test that changes them must put them
 * back before the next one runs.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"

using namespace quillora;

namespace {
// The logger passes back the pointer given at registration, which is how a plain static function
// reaches its object. Storing std::string copies the text, so lines stay readable after the view's
// buffer is gone.
struct Capture {
  std::vector<std::string> lines;
  static void sink(std::string_view line, void* user) { static_cast<Capture*>(user)->lines.emplace_back(line); }
};

class LogTest : public ::testing::Test {
 protected:
  // Can be called again in mid-test to change the filter. Captured lines are kept, so a test that
  // counts per step clears them itself.
  void use(std::string_view directives, std::string_view style = "", bool terminal = false) {
    log::configure(directives, style);
    log::set_sink_for_tests(&Capture::sink, &cap, terminal);
  }
  // The logger holds the address of cap, which dies with the fixture; detaching the sink here
  // keeps later log calls from writing into a destroyed object.
  void TearDown() override {
    log::set_sink_for_tests(nullptr, nullptr, false);
    log::configure("", "");
  }
  Capture cap;
};
}  // namespace

// 1748766600 is 20240 whole days plus 30600 seconds, hence 08:30:00. Level names are padded to
// five characters, and text after an inner newline is indented by four spaces so it can't pass for
// a new record.
TEST(LogFormat, LineFormMatchesTheExample) {
  EXPECT_EQ(log::format_line(log::Level::Info, "quillora_tallisen", "🚀 Starting Quillora Tallisen application", 1748766600),
            "[2025-06-01T08:30:00Z INFO  quillora_tallisen] 🚀 Starting Quillora Tallisen application\n");
  EXPECT_EQ(log::format_line(log::Level::Error, "t", "a\nb\nc", 0), "[1970-01-01T00:00:00Z ERROR t] a\n    b\n    c\n");
  EXPECT_EQ(log::format_line(log::Level::Warn, "t", "w", 0), "[1970-01-01T00:00:00Z WARN  t] w\n");
}

TEST_F(LogTest, DirectivesDecideByLongestTargetPrefix) {
  struct Case {
    const char* directives;
    const char* target;
    bool debug_on;
    bool info_on;
  };
  // When two directives match, the longer target wins whatever its level: for mcp::registry the
  // warn entry beats the broader debug one, so even info is off. A target that no directive
  // matches falls back to info.
  const Case cases[] = {
      {"", "quillora_tallisen::db", false, true},
      {"debug", "quillora_tallisen::db", false, true},  // a bare level is replaced by info
      {"quillora_tallisen::db=debug", "quillora_tallisen::db", true, true},
      {"quillora_tallisen::db=debug", "quillora_tallisen::config", false, true},
      {"quillora_tallisen=debug", "quillora_tallisen::mcp::registry", true, true},
      {"quillora_tallisen=debug,quillora_tallisen::mcp=warn", "quillora_tallisen::mcp::registry", false, false},
      {"quillora_tallisen=debug,quillora_tallisen::mcp=warn", "quillora_tallisen::db", true, true},
      {"quillora_tallisen::db", "quillora_tallisen::db", true, true},  // a target alone: every level
      {"quillora_tallisen::d=debug", "quillora_tallisen::db", false, true},  // prefixes stop at module edges
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    use(c.directives);
    EXPECT_EQ(log::enabled(log::Level::Debug, c.target), c.debug_on);
    EXPECT_EQ(log::enabled(log::Level::Info, c.target), c.info_on);
    EXPECT_TRUE(log::enabled(log::Level::Error, c.target));
  }
}

TEST_F(LogTest, MacroWritesOnlyEnabledLinesAndFollowsReconfiguration) {
  use("");
  // Both passes run the same macro call sites, so a filter decision remembered from the first pass
  // would show up as a missing "hidden 1". The three lines are shown 0, hidden 1 and shown 1.
  for (int i = 0; i < 2; ++i) {
    LOG_DEBUG("quillora_tallisen::db", "hidden {}", i);
    LOG_INFO("quillora_tallisen::db", "shown {}", i);
    if (i == 0) use("quillora_tallisen::db=debug");
  }
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[0].find("INFO  quillora_tallisen::db] shown 0"), std::string::npos);
  EXPECT_NE(cap.lines[1].find("DEBUG quillora_tallisen::db] hidden 1"), std::string::npos);
}

TEST_F(LogTest, DisabledLevelDoesNotEvaluateItsArguments) {
  use("");
  int evaluated = 0;
  // The counter reveals whether the macro checks the level before it evaluates its arguments;
  // callers may rely on that for costly ones.
  auto expensive = [&] { return ++evaluated; };
  LOG_DEBUG("quillora_tallisen", "{}", expensive());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(cap.lines.empty());
}

TEST_F(LogTest, ColourFollowsStyleAndTerminal) {
  struct Case {
    const char* style;
    bool terminal;
    bool coloured;
  };
  // An empty or unknown style follows the terminal flag, while "never" and "always" override it.
  for (const auto& c : {Case{"", true, true}, Case{"", false, false}, Case{"never", true, false},
                        Case{"always", false, true}, Case{"sometimes", false, false}}) {
    cap.lines.clear();
    use("", c.style, c.terminal);
    LOG_WARN("t", "x");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].find('\x1b') != std::string::npos, c.coloured) << c.style << c.terminal;
  }
}

// A value may hold anything a caller typed; no byte of it may act on the terminal the log is read on.
TEST(LogFormat, ControlCharactersOfValuesAreWrittenAsEscapes) {
  // The embedded zero needs an explicit length, or the string would end at "a". Literals are split
  // after \x9B because a hex escape would otherwise swallow the following digits of "31m".
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"b\r[2026-01-01T00:00:00Z INFO  quillora_tallisen] FORGED", "b\\r[2026-01-01T00:00:00Z INFO  quillora_tallisen] FORGED"},
      {"\x1b[2K\x1b[1Agone", "\\u{1b}[2K\\u{1b}[1Agone"},  // erase line, cursor up
      {std::string("a\0b", 3), "a\\0b"},
      {"tab\there", "tab\\there"},
      {"back\bspace\x7f", "back\\u{8}space\\u{7f}"},
      {"c1 \xC2\x9B" "31m \xC2\x85 end", "c1 \\u{9b}31m \\u{85} end"},  // CSI and NEL as characters
      {"raw \x9b" "31m \xff", "raw \\x9b31m \\xff"},                    // bytes that are no character
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"caf\xC3\xA9 \xC2\xA0 \xF0\x9F\x9A\x80 ok", "caf\xC3\xA9 \xC2\xA0 \xF0\x9F\x9A\x80 ok"},  // text stays as it is
      {"two\nlines", "two\n    lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(log::clean_message(c.value), c.shown);
    std::string line = log::format_line(log::Level::Info, "t", "email: " + c.value, 0);
    EXPECT_EQ(line, "[1970-01-01T00:00:00Z INFO  t] email: " + c.shown + "\n");
    for (size_t i = 0; i < line.size(); ++i) {
      auto b = static_cast<unsigned char>(line[i]);
      EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f) << "control byte at " << i;
      // In UTF-8, C2 followed by 80 to 9F encodes the C1 control characters. From A0 on the pair
      // is printable text, such as the no-break space in the table, and has to pass.
      if (b == 0xC2 && i + 1 < line.size()) {
        EXPECT_GE(static_cast<unsigned char>(line[i + 1]), 0xA0) << i;
      }
    }
  }
}

TEST_F(LogTest, EveryLineOfTheMacrosIsCleaned) {
  use("");
  LOG_INFO("t", "login for {}", "x\r\x1b[31mroot");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("login for x\\r\\u{1b}[31mroot\n"), std::string::npos) << cap.lines[0];
  use("", "always", true);  // coloured lines too
  LOG_WARN("t", "{}", "a\rb");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[1].find("a\\rb"), std::string::npos);
}

TEST_F(LogTest, ATapSeesEveryLevelWhileTheSinkSeesTheConfiguredOnes) {
  use("");
  std::vector<std::string> tapped;
  // A lambda without captures converts to a function pointer, so the vector has to travel through
  // the user argument.
  log::set_tap_for_tests([](std::string_view line, void* u) { static_cast<std::vector<std::string>*>(u)->emplace_back(line); },
                         &tapped);
  LOG_TRACE("quillora_tallisen::x", "deep {}", 1);
  LOG_INFO("quillora_tallisen::x", "shown {}", 2);
  log::set_tap_for_tests(nullptr, nullptr);
  // With the tap gone and the filter at info, this line reaches neither list, which the two size
  // checks confirm.
  LOG_TRACE("quillora_tallisen::x", "after {}", 3);
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_NE(tapped[0].find("TRACE quillora_tallisen::x] deep 1"), std::string::npos);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("shown 2"), std::string::npos);
}
