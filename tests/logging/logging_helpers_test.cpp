/*
 * Checks the exact wording and level of the helpers that log server connections, conversations and
 * tool runs. Each helper call passes through the real logger into a fixture sink, which strips the
 * time and target and stores "LEVEL message" for comparison with a full expected list. Comparing
 * whole lists also catches extra lines and a changed order.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "logging/logging.hpp"

using namespace quillora;

namespace {
class HelperLines : public ::testing::Test {
 protected:
  static void sink(std::string_view line, void* user) {
    std::string l(line);
    // Keep "LEVEL message" only: the time varies.
    auto target_end = l.find("] ");
    // The level starts at index 22, after "[", a 20-character timestamp and a space, and fills
    // five columns; the padding of INFO and WARN is trimmed next.
    std::string level = l.substr(22, 5);
    while (!level.empty() && level.back() == ' ') level.pop_back();
    // The 3 covers the "] " separator and the final newline, so only the message remains.
    static_cast<HelperLines*>(user)->lines.push_back(level + " " + l.substr(target_end + 2, l.size() - target_end - 3));
  }
  // Clearing first lets one test run several scenarios, each compared with its own lines alone.
  void with(std::string_view directives) {
    lines.clear();
    log::configure(directives, "");
    log::set_sink_for_tests(&sink, this, false);
  }
  void TearDown() override {
    log::set_sink_for_tests(nullptr, nullptr, false);
    log::configure("", "");
  }
  std::vector<std::string> lines;
};
}  // namespace

// A count of 0 and an absent count read alike: both leave the INFO line and produce a "No ...
// available" line at debug.
TEST_F(HelperLines, ServerConnectedListsOnlyPresentNonZeroCounts) {
  with("quillora_tallisen::logging=debug");
  logging::log_mcp_server_connected("Files", 4, 12, 0, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO 🔌 [MCP] Connected: Files, 12 tools, 3 prompts",
                                             "DEBUG   └─ No resources available for Files", "DEBUG   └─ Server ID: 4"}));
  with("quillora_tallisen::logging=debug");
  logging::log_mcp_server_connected("X", 1, std::nullopt, 1, std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO 🔌 [MCP] Connected: X, 1 resources", "DEBUG   └─ No tools available for X",
                                             "DEBUG   └─ No prompts available for X", "DEBUG   └─ Server ID: 1"}));
  // Without a debug directive the detail lines are filtered out, leaving just the server name
  // since no count is present.
  with("");
  logging::log_mcp_server_connected("X", 1, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO 🔌 [MCP] Connected: X"}));
}

TEST_F(HelperLines, FixedForms) {
  with("quillora_tallisen=debug");
  // Zero of zero counts as complete and stays at INFO; 1 of 3 is partial and rises to WARN.
  logging::log_mcp_auto_connect_result(0, 0);
  logging::log_mcp_auto_connect_result(1, 3);
  logging::log_conversations_loaded("desk-1", 0, {});
  logging::log_conversations_loaded("desk-2", 1, {{7, 3}});
  logging::log_desk_switched("Ops", "desk-3", 2, 10);
  // The arguments are rounds, tools run and tools succeeded, so 2, 3, 1 prints "2 rounds, 1/3
  // tools succeeded". With no tools and no success count the text changes to "0 tools executed".
  logging::log_interaction_complete(2, 3, 1);
  logging::log_interaction_complete(1, 0, std::nullopt);
  logging::log_test_success("S", 1, 2, 3);
  logging::log_no_capabilities("prompts", "S");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO ✅ [MCP] Auto-connection complete: 0/0 servers connected",
                       "WARN ⚠️ [MCP] Auto-connection partial: 1/3 servers connected",
                       "INFO 📂 [DB] Loaded 0 conversations for desk-1",
                       "INFO 📂 [DB] Loaded 1 conversations for desk-2",
                       "DEBUG   └─ Conversation 7 has 3 messages",
                       "INFO 🏢 Switched to \"Ops\" (2 conversations, 10 messages)",
                       "DEBUG   └─ Desk ID: desk-3",
                       "INFO ⚡ Interaction complete: 2 rounds, 1/3 tools succeeded",
                       "INFO ⚡ Interaction complete: 1 rounds, 0 tools executed",
                       "INFO ✅ [Test] Connection successful: S | 🔧 1 tools | 📋 2 resources | 💬 3 prompts",
                       "WARN ⚠️ [MCP] No prompts available: S",
                   }));
}
