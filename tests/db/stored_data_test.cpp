// What the database keeps and gives back: journal settings, concurrent readers and writers of one
// process, values out of a field's range, ids taken by another process, secrets in the debug dump.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "chat/chat_fixture.hpp"
#include "chat/desks.hpp"
#include "runtime/time_text.hpp"

using namespace quillora;
using quillora::testing::ChatApp;

namespace {
std::string pragma(db::Connection& c, const char* name) {
  auto st = c.prepare(std::string("PRAGMA ") + name);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(st->step().value_or(false));
  return st->column_text(0);
}
}  // namespace

TEST(StoredData, EveryConnectionUsesWriteAheadLoggingAndFullSync) {
  ChatApp a;
  auto c = a.db();
  EXPECT_EQ(pragma(c, "journal_mode"), "wal");
  // The synchronous level belongs to a connection and is not kept in the file, unlike WAL mode, so
  // it has to be set each time a connection is opened.
  EXPECT_EQ(pragma(c, "synchronous"), "2");  // FULL
}

TEST(StoredData, OnboardingReadsAndVaultWritesOfOneProcessNeverLockEachOther) {
  ChatApp a;
  a.ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  std::atomic<bool> writing{true};
  std::vector<std::string> read_errors;
  // The reader polls without a pause for as long as the 60 writes last, so that the two overlap.
  // Only this thread touches read_errors until the join, so the vector needs no lock.
  std::thread reader([&] {
    while (writing) {
      auto r = a.call("check_onboarding_status");
      if (!r) read_errors.push_back(r.error());
    }
  });
  std::vector<std::string> write_errors;
  for (int i = 0; i < 60; ++i) {
    auto w = a.call("vault_store_credential",
                    {{"value", "secret-" + std::to_string(i)}, {"provider", "openai"}, {"displayName", "Key"}});
    if (!w) write_errors.push_back(w.error());
  }
  writing = false;
  reader.join();
  // The streamed text is evaluated only when the expectation fails, so front() is not reached on
  // an empty vector.
  EXPECT_TRUE(write_errors.empty()) << write_errors.size() << " failed, first: " << write_errors.front();
  EXPECT_TRUE(read_errors.empty()) << read_errors.size() << " failed, first: " << read_errors.front();
}

TEST(StoredData, AFailingReadIsAnsweredAsAnError) {
  ChatApp a;
  a.ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  EXPECT_EQ(a.ok("check_onboarding_status"), "needsFullOnboarding");
  ASSERT_TRUE(a.db().execute_batch("DROP TABLE app_settings"));
  // The SQLite message has to reach the caller; a status such as "needsFullOnboarding" would hide
  // the failed read.
  EXPECT_NE(a.err("check_onboarding_status").find("no such table: app_settings"), std::string::npos);
}

TEST(StoredData, ACountOutsideItsFieldIsAConversionError) {
  ChatApp a;
  ASSERT_TRUE(a.db().execute_batch(
      "INSERT INTO resources (id, path, name, resource_type, access_count, is_available, created_at, updated_at) "
      "VALUES ('r1', '/a', 'a', 'file_path', 2147483648, 1, 'x', 'x')"));
  // The count is one above the largest signed 32-bit value. Both commands must name the same
  // index, and one such row makes the whole list fail.
  const std::string want = "Integer 2147483648 out of range at index 10";
  EXPECT_NE(a.err("get_resource", {{"resourceId", "r1"}}).find(want), std::string::npos);
  EXPECT_NE(a.err("list_resources").find(want), std::string::npos);
  ASSERT_TRUE(a.db().execute_batch("UPDATE resources SET access_count = 2147483647"));
  EXPECT_EQ(a.ok("get_resource", {{"resourceId", "r1"}})["access_count"], 2147483647);
}

TEST(StoredData, RecentResourcesCompareInstantsNotTexts) {
  ChatApp a;
  auto c = a.db();
  // Stored times are RFC 3339 texts with a 'T', which sorts after SQLite's ' '.
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO resources (id, path, name, resource_type, last_accessed) VALUES "
      "('old', '/a', 'a', 'file_path', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-30 days', '-1 hours')), "
      "('new', '/b', 'b', 'file_path', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-29 days', '-23 hours')), "
      "('zone', '/c', 'c', 'file_path', strftime('%Y-%m-%dT%H:%M:%S+05:00', 'now', '-30 days', '+4 hours'))"));
  // Only 'new' lies within 30 days. The digits of 'zone' read 29 days and 20 hours ago, but its
  // +05:00 offset puts the instant at 30 days and 1 hour ago, just like 'old'; comparing texts
  // would count it.
  EXPECT_EQ(a.ok("get_desk_resources_count", {{"deskId", "d"}}), 1);
}

TEST(StoredData, ADeskIdTakenByAnotherProcessGivesTheNextFreeOne) {
  ChatApp a;
  // Another process took every id of the next few seconds.
  int64_t now = timetext::unix_millis();
  {
    auto c = a.db();
    // One transaction makes the 3000 inserts a single commit, so they finish well inside the three
    // seconds of ids they occupy.
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(tx);
    for (int64_t ms = now; ms < now + 3000; ++ms)
      ASSERT_TRUE(c.execute("INSERT INTO desks (id, name, category, integrations) VALUES (?1, 'other', 'x', '[]')", fmt::format("desk-{}", ms)));
    ASSERT_TRUE(tx->commit());
  }
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Within those three seconds the id made from the clock is taken, so creation has to move on
    // to a free one instead of failing.
    auto id = a.desk("mine");
    EXPECT_TRUE(std::regex_match(id, std::regex("desk-[0-9]{13}"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  // Shows that three new rows were stored and that no row named 'other' was handed back in their
  // place.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM desks WHERE name = 'mine'"), 3);
}

TEST(StoredData, TheDebugDumpMasksSessionTokens) {
  ChatApp a;
  a.ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  auto c = a.db();
  auto st = c.prepare("SELECT session_token FROM user_sessions");
  ASSERT_TRUE(st && st->step().value_or(false));
  // The real token is read from the table first, so the search below looks for exactly the text
  // that must not appear.
  std::string token = st->column_text(0);
  std::string dump = a.ok("debug_database_contents").get<std::string>();
  EXPECT_EQ(dump.find(token), std::string::npos);
  // The mask gives only the token's length, 36 characters. The two times vary from run to run, so
  // the pattern accepts any text there.
  EXPECT_TRUE(std::regex_search(dump, std::regex(R"(  ID: 1, user_id: 1, session_token: '\[redacted, 36 chars\]', is_active: true, created_at: '[^']+', last_accessed: '[^']+'\n)")))
      << dump;
}
