#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "magic/operation_log.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using namespace quillora::magic;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

TEST(MagicLogFileName, Form) {
  struct Row {
    const char* type;
    const char* desk;
    const char* expected;
  };
  const Row rows[] = {
      {"ConversationTitle", "desk-42", "ConversationTitle_desk_42_20250314_092653.log"},
      {"ConversationTitle", "", "ConversationTitle__20250314_092653.log"},
      {"../etc", "a/b\\c:d*e?f\"g<h>i|j\n", ".._etc_a_b_c_d_e_f_g_h_i_j__20250314_092653.log"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(magic_log_file_name(r.type, r.desk, "20250314_092653"), r.expected) << r.desk;
}

TEST(MagicLogFile, HeaderPhasesAndPermissions) {
  quillora::testing::TempHome home;
  auto log = MagicOperationLog::create("ConversationTitle", "desk-42");
  ASSERT_TRUE(log) << log.error();
  fs::path dir = home.data_dir() / "magic_logs";
  EXPECT_EQ(log->path().parent_path(), dir);
  EXPECT_TRUE(std::regex_match(log->path().filename().string(),
                               std::regex(R"(ConversationTitle_desk_42_\d{8}_\d{6}\.log)")))
      << log->path();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(log->path()), 0600u);

  ASSERT_TRUE(log->phase("INITIAL_CONTEXT", "line one\nline two"));
  ASSERT_TRUE(log->phase("EMPTY", ""));
  const std::string hashes(80, '#'), equals(80, '=');
  std::string expected = hashes + "\n# MAGIC OPERATION LOG\n# Operation: ConversationTitle\n# Desk ID: desk-42\n# Started: " +
                         kStamp + "\n# Log File: " + std::regex_replace(log->path_text(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                         "\n" + hashes + "\n\n" + equals + "\n\\[" + kStamp + "\\] PHASE: INITIAL_CONTEXT\n" + equals +
                         "\nline one\nline two\n\n" + equals + "\n\\[" + kStamp + "\\] PHASE: EMPTY\n" + equals + "\n\n\n";
  std::string content = quillora::testing::read_file(log->path());
  EXPECT_TRUE(std::regex_match(content, std::regex(expected))) << content;
  EXPECT_EQ(content.find('\r'), std::string::npos);

  // A file deleted between phases comes back with the later sections only.
  fs::remove(log->path());
  ASSERT_TRUE(log->phase("API_REQUEST", "x"));
  content = quillora::testing::read_file(log->path());
  EXPECT_TRUE(content.starts_with(equals + "\n[")) << content;
  EXPECT_NE(content.find("] PHASE: API_REQUEST\n"), std::string::npos);
  EXPECT_EQ(mode_of(log->path()), 0600u);
}

TEST(MagicLogFile, OperationsInTheSameSecondKeepTheirOwnFiles) {
  quillora::testing::TempHome home;
  std::vector<MagicOperationLog> logs;
  // Enough creations that at least two share one second.
  for (int i = 0; i < 4; ++i) {
    auto log = MagicOperationLog::create("DataExport", "desk-1");
    ASSERT_TRUE(log) << log.error();
    logs.push_back(*log);
  }
  std::set<fs::path> paths;
  for (size_t i = 0; i < logs.size(); ++i) {
    ASSERT_TRUE(logs[i].phase("MARK", "operation " + std::to_string(i)));
    paths.insert(logs[i].path());
  }
  EXPECT_EQ(paths.size(), logs.size());
  for (size_t i = 0; i < logs.size(); ++i) {
    std::string content = quillora::testing::read_file(logs[i].path());
    EXPECT_TRUE(content.starts_with(std::string(80, '#') + "\n# MAGIC OPERATION LOG")) << logs[i].path();
    EXPECT_NE(content.find("# Log File: " + logs[i].path_text() + "\n"), std::string::npos);
    EXPECT_NE(content.find("operation " + std::to_string(i) + "\n"), std::string::npos);
    for (size_t j = 0; j < logs.size(); ++j)
      if (j != i) {
        EXPECT_EQ(content.find("operation " + std::to_string(j) + "\n"), std::string::npos);
      }
  }
  // Names taken within one second get "_2", "_3", ... before ".log".
  std::regex form(R"(DataExport_desk_1_\d{8}_\d{6}(_[2-9])?\.log)");
  bool suffixed = false;
  for (const auto& p : paths) {
    EXPECT_TRUE(std::regex_match(p.filename().string(), form)) << p;
    suffixed = suffixed || p.filename().string().ends_with("_2.log");
  }
  EXPECT_TRUE(suffixed) << "four creations span at most two seconds";
}

TEST(MagicLogFile, PhasesFollowTheOperationAcrossThreads) {
  quillora::testing::TempHome home;
  auto a = MagicOperationLog::create("ConversationTitle", "a");
  auto b = MagicOperationLog::create("ConversationTitle", "b");
  ASSERT_TRUE(a && b);
  // Each operation's later phase is written from another thread than the one that created it.
  std::thread ta([&] { (void)a->phase("FINAL_OUTPUT", "from a"); });
  std::thread tb([&] { (void)b->phase("FINAL_OUTPUT", "from b"); });
  ta.join();
  tb.join();
  EXPECT_NE(quillora::testing::read_file(a->path()).find("from a"), std::string::npos);
  EXPECT_EQ(quillora::testing::read_file(a->path()).find("from b"), std::string::npos);
  EXPECT_NE(quillora::testing::read_file(b->path()).find("from b"), std::string::npos);
}

TEST(MagicLogsDirectoryCommand, CreatesTheFolderAndGivesItsPath) {
  quillora::testing::TestApp app;
  fs::path dir = app.home.data_dir() / "magic_logs";
  fs::remove_all(dir);
  auto first = app.call("get_magic_logs_directory");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json(dir.string()));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  auto again = app.call("get_magic_logs_directory");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

// What stands where the folder goes: an existing folder is used as it is (its mode is the owner's
// business, and a failed mode change must not stop a run), while a link or a file is refused
// without touching what it is or points to.
TEST(MagicLogsFolder, AnExistingFolderIsUsedAsItIsAndNothingElseIsTaken) {
  enum class Place { Missing, Folder, LinkToFolder, File };
  struct Row {
    const char* name;
    Place place;
    std::string error;  // empty: a log file is made inside
  };
  const Row rows[] = {
      {"missing", Place::Missing, ""},
      {"folder 0755", Place::Folder, ""},
      {"link to a folder", Place::LinkToFolder, " is a symbolic link, not a directory"},
      {"file", Place::File, " exists and is not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quillora::testing::TempHome home;
    fs::create_directories(home.data_dir());
    const fs::path dir = home.data_dir() / "magic_logs";
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    switch (row.place) {
      case Place::Missing: break;
      case Place::Folder:
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0755);
        break;
      case Place::LinkToFolder: fs::create_directory_symlink(elsewhere, dir); break;
      case Place::File:
        quillora::testing::write_file(dir, "not a folder");
        ::chmod(dir.c_str(), 0644);
        break;
    }
    auto log = MagicOperationLog::create("ConversationTitle", "d");
    if (row.error.empty()) {
      ASSERT_TRUE(log) << log.error();
      EXPECT_EQ(log->path().parent_path(), dir);
      EXPECT_EQ(mode_of(dir), row.place == Place::Missing ? 0700u : 0755u);
      continue;
    }
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), "Failed to create magic_logs directory: " + dir.string() + row.error);
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    if (row.place == Place::File) {
      EXPECT_EQ(mode_of(dir), 0644u);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

}  // namespace
