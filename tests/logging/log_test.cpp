#include <gtest/gtest.h>

#include "logging/log.hpp"

using namespace quillora;

namespace {
struct Capture {
  std::vector<std::string> lines;
  static void sink(std::string_view line, void* user) { static_cast<Capture*>(user)->lines.emplace_back(line); }
};

class LogTest : public ::testing::Test {
 protected:
  void use(std::string_view directives, std::string_view style = "", bool terminal = false) {
    log::configure(directives, style);
    log::set_sink_for_tests(&Capture::sink, &cap, terminal);
  }
  void TearDown() override {
    log::set_sink_for_tests(nullptr, nullptr, false);
    log::configure("", "");
  }
  Capture cap;
};
}  // namespace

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
  for (const auto& c : {Case{"", true, true}, Case{"", false, false}, Case{"never", true, false},
                        Case{"always", false, true}, Case{"sometimes", false, false}}) {
    cap.lines.clear();
    use("", c.style, c.terminal);
    LOG_WARN("t", "x");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].find('\x1b') != std::string::npos, c.coloured) << c.style << c.terminal;
  }
}
