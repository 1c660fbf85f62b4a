/*
 * Starts the headless program as a child process in a temporary home and talks to it through JSON
 * lines. BridgeProcess sends requests, and closing its input makes the program finish pending
 * answers and exit with a status. Whatever must already be on disk, such as a damaged database, is
 * written before the process is started. The answers and standard error are examined after the
 * exit, when both are complete.
 */
#include <gtest/gtest.h>

#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"

using quillora::testing::BridgeProcess;
using quillora::testing::TempHome;
using Json = nlohmann::ordered_json;

TEST(HeadlessBridge, AnswersEveryRequestOnceAndExitsAfterPendingAnswers) {
  TempHome home;
  BridgeProcess bridge(home.env());
  auto env = bridge.call("get_environment");
  EXPECT_EQ(env["ok"]["environment"], "dev");
  EXPECT_EQ(env.begin().key(), "id");

  // Text ids, unknown commands, bad arguments, bad lines: one answer each.
  bridge.send(Json{{"id", "t1"}, {"cmd", "no_such_command"}});
  bridge.send(Json{{"id", 7}, {"cmd", "track_analytics_event"}, {"args", {{"properties", Json::object()}}}});
  bridge.send_raw("this is not json");
  bridge.send_raw("");
  for (int i = 0; i < 20; ++i) bridge.send(Json{{"id", 100 + i}, {"cmd", "check_prerequisites"}});
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();

  // 23 distinct ids are t1, 7, the twenty from 100 to 119, and null. The two raw lines share the
  // null id, so a count of one means they drew a single answer between them.
  std::map<std::string, int> seen;
  for (auto& a : bridge.answers) seen[a["id"].dump()]++;
  EXPECT_EQ(seen.size(), 23u);
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  for (auto& a : bridge.answers) {
    if (a["id"] == "t1") {
      EXPECT_EQ(a["error"], "command no_such_command not found");
    }
    if (a["id"] == 7) {
      EXPECT_NE(a["error"].get<std::string>().find("missing required key eventName"), std::string::npos);
    }
    if (a["id"].is_null()) {
      EXPECT_TRUE(a.contains("error"));
    }
    if (a["id"].is_number() && a["id"].get<int>() >= 100) {
      EXPECT_TRUE(a["ok"].contains("node_installed"));
    }
  }
  // Logs stay on standard error.
  EXPECT_NE(bridge.stderr_text().find("🚀 Starting Quillora Tallisen application"), std::string::npos);
}

TEST(HeadlessBridge, StartUpLogsInOrderAndCreatesTheDatabase) {
  TempHome home;
  BridgeProcess bridge(home.env());
  EXPECT_EQ(bridge.close_and_wait(), 0);
  std::string err = bridge.stderr_text();
  const char* order[] = {"🚀 Starting Quillora Tallisen application", "🔧 [CONFIG] Environment: dev",
                         "🗄️ Initializing database", "📊 Initializing database schema (version 0 -> 1)",
                         "✅ Database initialized successfully", "📦 Initializing npm directories for bundled Node.js",
                         "✅ NPM directories initialized successfully"};
  // The search resumes where the last message was found, so a message logged too early is missed
  // and fails the test.
  size_t pos = 0;
  for (const char* line : order) {
    size_t at = err.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << err;
    pos = at;
  }
  EXPECT_TRUE(std::filesystem::exists(home.db_path()));
  EXPECT_TRUE(std::filesystem::is_directory(home.root() / ".local/share/Quillora Tallisen/npm-global/lib"));
}

TEST(HeadlessBridge, CorruptDatabaseStopsStartUpWithAFailureStatus) {
  TempHome home;
  // 8192 bytes of z are no SQLite header, so the file exists but cannot be opened as a database.
  quillora::testing::write_file(home.db_path(), std::string(8192, 'z'));
  BridgeProcess bridge(home.env());
  EXPECT_NE(bridge.close_and_wait(), 0);
  EXPECT_NE(bridge.stderr_text().find("file is not a database"), std::string::npos) << bridge.stderr_text();
}
