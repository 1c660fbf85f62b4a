/*
 * Runs the database setup against real files and reads the outcome back through SQL. A test that
 * needs a file creates a TempHome first, because initialize_database and open_app_database take no
 * path and are expected to use the file that home.db_path() names. Where both are used,
 * initialize_database comes first, so that open_app_database finds the schema in place. Outcomes
 * are compared as row counts or as single app_settings values.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "db/database.hpp"
#include "support/db_queries.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using quillora::testing::TempHome;
using quillora::testing::count;

namespace {
std::string setting(db::Connection& c, const std::string& key) {
  auto st = c.prepare("SELECT value FROM app_settings WHERE key = ?1");
  st->bind(1, key);
  auto row = st->step();
  return row && *row ? st->column_text(0) : "<none>";
}
}  // namespace

TEST(Database, FreshFolderGetsWholeSchemaAndDefaults) {
  TempHome home;
  auto c = db::initialize_database();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'"), 12);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 18);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM app_settings"), 6);
  EXPECT_EQ(setting(*c, "schema_version"), "1");
  EXPECT_EQ(setting(*c, "llm_provider"), "anthropic");
  EXPECT_EQ(setting(*c, "gemini_api_key_vault_id"), "");
}

TEST(Database, FolderAndFileAreOwnerOnlyWhateverTheUmask) {
  TempHome home;
  // A mask of 0 takes nothing off a requested mode, so 0700 and 0600 must come from the database
  // code itself. The mask belongs to the whole process and is put back before an assertion can
  // leave the test.
  mode_t old = umask(0);
  auto c = db::initialize_database();
  umask(old);
  ASSERT_TRUE(c);
  struct stat st{};
  ASSERT_EQ(stat(home.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(home.db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Database, StoredVersionTextsDecideWhetherTheScriptRuns) {
  struct Case {
    const char* stored;
    const char* after;
    bool script_runs;
  };
  // A text that parses to 1 or more is left as stored, so "+1" stays "+1". Texts that do not
  // parse, such as " 1" or "1.0", numbers below 1, and 2147483648, one past the 32-bit range, make
  // the script run and the version become "1".
  const Case cases[] = {
      {"2", "2", false},  {"+1", "+1", false}, {" 1", "1", true},         {"1.0", "1", true},
      {"abc", "1", true}, {"0", "1", true},    {"-3", "1", true},         {"2147483648", "1", true},
      {"", "1", true},    {"1", "1", false},   {"2147483647", "2147483647", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored);
    TempHome home;
    {
      auto c = db::initialize_database();
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->execute("UPDATE app_settings SET value = ?1 WHERE key = 'schema_version'", tc.stored));
      // A user's choice and a dropped index tell whether the script ran again.
      ASSERT_TRUE(c->execute("UPDATE app_settings SET value = 'gemini' WHERE key = 'llm_provider'"));
      // The script creates this index again, so a count of 0 afterwards shows that it was skipped.
      // The provider must stay "gemini" even when the script runs: its defaults may not replace
      // rows that exist.
      ASSERT_TRUE(c->execute_batch("DROP INDEX idx_resources_created"));
    }
    auto c = db::initialize_database();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(setting(*c, "schema_version"), tc.after);
    EXPECT_EQ(setting(*c, "llm_provider"), "gemini");
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_resources_created'"), tc.script_runs ? 1 : 0);
  }
}

TEST(Database, ParseSchemaVersion) {
  EXPECT_EQ(db::parse_schema_version("1"), 1);
  EXPECT_EQ(db::parse_schema_version("-2147483648"), INT32_MIN);
  EXPECT_EQ(db::parse_schema_version("2147483648"), std::nullopt);
  EXPECT_EQ(db::parse_schema_version("+"), std::nullopt);
  EXPECT_EQ(db::parse_schema_version("1 "), std::nullopt);
}

TEST(Database, CorruptFileIsAnError) {
  TempHome home;
  quillora::testing::write_file(home.db_path(), std::string(4096, 'x'));
  auto c = db::initialize_database();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("not a database"), std::string::npos) << c.error();
}

// The schema is written in one transaction: a script that fails part-way (here at the first index
// on a name a view already holds) leaves none of the tables it made before the failure.
TEST(Database, ASchemaScriptThatFailsPartWayLeavesTheFileAsItWas) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(home.db_path().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE VIEW resources AS SELECT 1 AS path", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto failed = db::initialize_database();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("views may not be indexed"), std::string::npos) << failed.error();
  // Opens the file without the schema step, which would fail on the view again.
  auto c = db::sqlite_open_connection(home.db_path());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 0);
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='view' AND name='resources'"), 1);
}

TEST(Database, ForeignKeysAreEnforcedAndCascade) {
  TempHome home;
  auto c = db::initialize_database();
  ASSERT_TRUE(c);
  auto orphan = c->execute("INSERT INTO conversations (user_id, desk_id) VALUES (1, 'nope')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(c->execute("INSERT INTO desks (id, name, category, integrations) VALUES ('d1', 'D', 'c', '[]')"));
  ASSERT_TRUE(c->execute("INSERT INTO conversations (user_id, desk_id) VALUES (1, 'd1')"));
  int64_t conv = c->last_insert_rowid();
  ASSERT_TRUE(c->execute("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES ('i', ?1, 'user', 0)", conv));
  ASSERT_TRUE(c->execute("INSERT INTO prompts (desk_id, title, content) VALUES ('d1', 't', 'c')"));
  ASSERT_TRUE(c->execute("INSERT INTO mcp_servers (desk_id, name, transport_type) VALUES ('d1', 's', 'stdio')"));
  // Read before the next insert on this connection, which would change the value.
  int64_t server = c->last_insert_rowid();
  ASSERT_TRUE(c->execute("INSERT INTO mcp_errors (desk_id, server_id) VALUES ('d1', ?1)", server));
  // With no server, this row can go only through its desk, so the final count of 0 covers that
  // link too.
  ASSERT_TRUE(c->execute("INSERT INTO mcp_errors (desk_id, server_id) VALUES ('d1', NULL)"));

  // Another connection sees the same enforcement.
  auto other = db::open_app_database();
  ASSERT_TRUE(other);
  // SQLite enforces foreign keys per connection, so the delete runs on the second connection while
  // the first one counts what is left.
  ASSERT_TRUE(other->execute("DELETE FROM desks WHERE id = 'd1'"));
  for (const char* table : {"conversations", "chat_message_items", "prompts", "mcp_servers", "mcp_errors"})
    EXPECT_EQ(count(*c, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

TEST(Database, ConcurrentWritersWaitForEachOther) {
  TempHome home;
  ASSERT_TRUE(db::initialize_database());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto c = db::open_app_database();
        // Thread 3 writes k300 to k324. As i stays below 100, no two inserts share a key, and a
        // failure can only come from opening or writing.
        if (!c || !c->execute("INSERT INTO app_settings (key, value) VALUES (?1, 'v')", "k" + std::to_string(t * 100 + i)))
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto c = db::open_app_database();
  // The 6 default settings plus 4 threads times 25 inserts.
  EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM app_settings"), 106);
}
