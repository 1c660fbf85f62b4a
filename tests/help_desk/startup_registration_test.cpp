/*
 * Runs the program as a separate process and checks that it registers the knowledge file by itself
 * at start-up, before a command asks for it. The bridge answers one command, is closed, and its
 * error output is then searched for the messages and their order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/database.hpp"
#include "runtime/ids.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"

using quillora::testing::BridgeProcess;
using quillora::testing::TempHome;
namespace fs = std::filesystem;

TEST(HelpDeskStartUp, KnowledgeFileIsRegisteredOnceWhateverTheNumberOfStarts) {
  TempHome home;
  // The program started from the repository root, as the run command does.
  const std::string knowledge = fs::canonical(fs::path(QT_SOURCE_DIR) / "help-desk/docs/help-desk-knowledge.md").string();
  // The starts share one home and so one database; only the first may add the row.
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    BridgeProcess bridge(home.env(), QT_SOURCE_DIR);
    auto ids = bridge.call("get_help_desk_resource_ids");
    EXPECT_EQ(ids["ok"], BridgeProcess::Json::array({quillora::ids::sha256_hex(knowledge)})) << ids.dump();
    // Waiting for the exit comes first, so that the log is complete when it is searched.
    ASSERT_EQ(bridge.close_and_wait(), 0);
    std::string log = bridge.stderr_text();
    auto checking = log.find("📚 Checking Help Desk documentation registration");
    auto verified = log.find("✅ Help Desk documentation verified");
    ASSERT_NE(checking, std::string::npos) << log;
    ASSERT_NE(verified, std::string::npos) << log;
    EXPECT_LT(log.find("✅ Database initialized successfully"), checking);
    EXPECT_LT(checking, verified);
    // Compares two truths: the message must appear on start 0 and must be absent on the later
    // ones.
    EXPECT_EQ(log.find("✅ Registered Help Desk resource: help-desk-knowledge.md") != std::string::npos, start == 0);
  }
  auto c = quillora::db::open_app_database();
  ASSERT_TRUE(c);
  // With a count of 1, MIN(path) is simply the path of that row.
  auto st = c->prepare("SELECT COUNT(*), MIN(path) FROM resources");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_int(0), 1);
  EXPECT_EQ(st->column_text(1), knowledge);
}

// Without the folder the program still answers, exits with 0 and logs the closing message after
// its warning.
TEST(HelpDeskStartUp, MissingFilesOnlyWarn) {
  TempHome home;
  fs::create_directories(home.root() / "empty");
  BridgeProcess bridge(home.env(), (home.root() / "empty").string());
  auto ids = bridge.call("get_help_desk_resource_ids");
  EXPECT_EQ(ids["ok"], BridgeProcess::Json::array());
  ASSERT_EQ(bridge.close_and_wait(), 0);
  std::string log = bridge.stderr_text();
  EXPECT_NE(log.find("⚠️ Help Desk docs directory not found"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Help Desk documentation verified"), std::string::npos) << log;
}
