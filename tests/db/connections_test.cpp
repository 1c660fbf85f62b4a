// Connections kept open between operations and the transactions on them: what one borrower leaves
// behind never reaches the next, handles open at the same time are separate connections, a file
// replaced at the same path is never served from a connection to the old one, and nested
// transactions keep or undo exactly their own rows.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "db/database.hpp"
#include "support/db_queries.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using quillora::testing::TempHome;
using quillora::testing::count;

namespace {

int64_t rows(const char* table = "desks") {
  auto c = db::open_app_database();
  EXPECT_TRUE(c) << c.error();
  return c ? count(*c, std::string("SELECT COUNT(*) FROM ") + table) : -1;
}

Status add_desk(db::Connection& c, const std::string& id) {
  QT_TRY_VOID(c.execute("INSERT INTO desks (id, name, category, integrations) VALUES (?1, 'n', 'c', '[]')", id));
  return {};
}

struct Db : ::testing::Test {
  TempHome home;
  void SetUp() override { ASSERT_TRUE(db::initialize_database()); }
};
}  // namespace

TEST_F(Db, AConnectionStaysOpenBetweenOperations) {
  sqlite3* first = nullptr;
  {
    auto c = db::open_app_database();
    ASSERT_TRUE(c);
    first = c->raw();
    ASSERT_TRUE(add_desk(*c, "a"));
  }
  // The next operation on this thread gets the same connection back, not a new one.
  auto again = db::open_app_database();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), first);
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM desks"), 1);
  // The log stays between operations instead of being checkpointed away and made again.
  EXPECT_TRUE(std::filesystem::exists(home.db_path().string() + "-wal"));
}

TEST_F(Db, HandlesOpenAtOnceAreSeparateConnections) {
  auto outer = db::open_app_database();
  ASSERT_TRUE(outer);
  auto tx = db::Transaction::begin(*outer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(add_desk(*outer, "uncommitted"));
  {
    // A second handle while the first is held: its own connection, which sees only committed rows.
    auto inner = db::open_app_database(/* same thread, same file */);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->raw(), outer->raw());
    EXPECT_FALSE(inner->in_transaction());
    EXPECT_EQ(count(*inner, "SELECT COUNT(*) FROM desks"), 0);
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(rows(), 1);
}

TEST_F(Db, WhatABorrowerLeftOpenIsUndoneBeforeTheNextOne) {
  {
    auto c = db::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch("BEGIN IMMEDIATE"));  // begun by hand, never ended
    ASSERT_TRUE(add_desk(*c, "left-open"));
  }
  auto next = db::open_app_database();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->in_transaction());
  EXPECT_EQ(count(*next, "SELECT COUNT(*) FROM desks"), 0);
  // And the write lock went with it: another writer is not kept waiting.
  ASSERT_TRUE(add_desk(*next, "b"));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Db, AStatementThatOutlivesItsHandleKeepsItsConnectionUntilItEnds) {
  std::optional<db::Statement> st;
  sqlite3* raw = nullptr;
  {
    auto c = db::open_app_database();
    ASSERT_TRUE(c);
    raw = c->raw();
    auto p = c->prepare("SELECT COUNT(*) FROM desks");
    ASSERT_TRUE(p);
    st.emplace(std::move(*p));
  }
  // The connection is not lent to anyone else while the statement is out.
  auto other = db::open_app_database();
  ASSERT_TRUE(other);
  EXPECT_NE(other->raw(), raw);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_int(0), 0);
  st.reset();
  // Back in the pool, it is an ordinary connection again: a statement of its next borrower does
  // not hand it to anyone else while that borrower still holds it.
  auto next = db::open_app_database();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->raw(), raw);
  { ASSERT_TRUE(next->prepare("SELECT 1")); }
  auto third = db::open_app_database();
  ASSERT_TRUE(third);
  EXPECT_NE(third->raw(), next->raw());
}

TEST_F(Db, AFileReplacedAtTheSamePathIsOpenedAnew) {
  {
    auto c = db::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(add_desk(*c, "old"));
  }
  // The folder is emptied and a new database made where the old one was, while the old file's
  // connection is still kept by the pool.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(home.db_path().string() + suffix);
  ASSERT_TRUE(db::initialize_database());
  EXPECT_EQ(rows(), 0);
  {
    auto c = db::open_app_database();
    ASSERT_TRUE(add_desk(*c, "new"));
  }
  db::close_idle_connections();  // the old file's connection, if still kept, would write now
  EXPECT_EQ(rows(), 1);
  auto c = db::open_app_database();
  auto st = c->prepare("SELECT id FROM desks");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->column_text(0), "new");
}

TEST_F(Db, NestedTransactionsKeepOrUndoTheirOwnRows) {
  struct Case {
    const char* name;
    bool inner_commits;
    bool outer_commits;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"both commit", true, true, {"inner", "outer"}},
      {"inner rolls back", false, true, {"outer"}},
      {"outer rolls back", true, false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      auto c = db::open_app_database();
      ASSERT_TRUE(c->execute_batch("DELETE FROM desks"));
      auto outer = db::Transaction::begin(*c);
      ASSERT_TRUE(outer);
      EXPECT_FALSE(outer->nested());
      ASSERT_TRUE(add_desk(*c, "outer"));
      {
        auto inner = db::Transaction::begin(*c);
        ASSERT_TRUE(inner) << inner.error();
        EXPECT_TRUE(inner->nested());
        ASSERT_TRUE(add_desk(*c, "inner"));
        if (tc.inner_commits) ASSERT_TRUE(inner->commit());
      }
      EXPECT_TRUE(c->in_transaction());
      if (tc.outer_commits) ASSERT_TRUE(outer->commit());
    }
    auto c = db::open_app_database();
    std::vector<std::string> ids;
    auto st = c->prepare("SELECT id FROM desks ORDER BY id");
    while (st->step().value_or(false)) ids.push_back(st->column_text(0));
    EXPECT_EQ(ids, tc.stored);
  }
}

TEST_F(Db, WriteTransactionCommitsOnSuccessAndRollsBackOnFailure) {
  auto ok = db::write_transaction([](db::Connection& c) -> Result<int> {
    QT_TRY_VOID(add_desk(c, "a"));
    QT_TRY_VOID(add_desk(c, "b"));
    return 2;
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 2);
  // The second insert fails on the taken id: the first of the same body is not kept either.
  auto failed = db::write_transaction([](db::Connection& c) -> Status {
    QT_TRY_VOID(add_desk(c, "c"));
    QT_TRY_VOID(add_desk(c, "a"));
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "UNIQUE constraint failed: desks.id");
  EXPECT_EQ(rows(), 2);
  // A body that fails by itself, after its writes, leaves nothing either.
  auto refused = db::write_transaction([](db::Connection& c) -> Status {
    QT_TRY_VOID(add_desk(c, "d"));
    return fail("changed my mind");
  });
  EXPECT_EQ(refused.error(), "changed my mind");
  EXPECT_EQ(rows(), 2);
}

TEST_F(Db, ReadsNeverWaitForAnOpenWriteTransaction) {
  auto writer = db::open_app_database();
  auto tx = db::Transaction::begin(*writer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(add_desk(*writer, "pending"));
  // While the write lock is held, readers on other threads answer at once with what is committed
  // (a reader that waited would meet the 5-second busy time-out and fail instead).
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (rows() == 0) ++answered;
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered, 80);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(rows(), 1);
}

namespace {

std::vector<std::string> desk_ids(db::Connection& c) {
  std::vector<std::string> ids;
  auto st = c.prepare("SELECT id FROM desks ORDER BY id");
  EXPECT_TRUE(st) << st.error();
  while (st && st->step().value_or(false)) ids.push_back(st->column_text(0));
  return ids;
}

// The desks of the file at `path` alone, as it lies on disk, with its integrity checked.
std::vector<std::string> desks_in_file(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + path.string() + "?immutable=1";
  EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  std::vector<std::string> ids;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT id FROM desks ORDER BY id", -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  while (st && sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close_v2(raw);
  return ids;
}

size_t set_aside_logs(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().find("-wal.replaced-") != std::string::npos;
  return n;
}

}  // namespace

// A backup moved over the database while the program runs (`mv backup.db <data folder>/<file>`),
// the old file's log and index usually left beside it: from the next operation on, the program
// serves the backup and writes into it, and what lies on disk once the program has ended (its last
// connections closed) is the backup with the writes made after the restore. The old file's log is
// never read with the new file: it is set aside, kept, unless the backup brought its own log.
TEST(DbRestore, ABackupMovedOverTheOpenDatabaseIsWhatIsServedAndKept) {
  enum class Sides { stale_left, backup_brings_its_log, removed };
  struct Case {
    const char* name;
    Sides sides;
    bool lent_across;     // a connection is out while the file is replaced
    bool used_after;      // an operation runs between the restore and the end
    size_t logs_set_aside;
  };
  const Case cases[] = {
      {"stale log and index left, a connection out meanwhile", Sides::stale_left, true, true, 1},
      {"stale log and index left", Sides::stale_left, false, true, 1},
      {"stale side files left, restored just before the end", Sides::stale_left, false, false, 1},
      {"the backup's own log moved with it", Sides::backup_brings_its_log, true, true, 0},
      {"side files removed", Sides::removed, false, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempHome home;
    const auto path = home.db_path();
    const auto backup = home.root() / "backup.db";
    ASSERT_TRUE(db::initialize_database());
    {
      auto c = db::open_app_database();
      ASSERT_TRUE(add_desk(*c, "a-before-backup"));
      ASSERT_TRUE(c->execute("VACUUM INTO ?1", backup.string()));
    }
    std::vector<std::string> in_backup = {"a-before-backup"};
    if (tc.sides == Sides::backup_brings_its_log) {
      // A backup in log mode whose last write is still in its own log.
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(backup.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw,
                             "PRAGMA journal_mode=WAL; INSERT INTO desks (id, name, category, integrations) VALUES "
                             "('b-in-backup-log', 'n', 'c', '[]')",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
      sqlite3_close(raw);
      ASSERT_GT(std::filesystem::file_size(backup.string() + "-wal"), 0u);
      in_backup.push_back("b-in-backup-log");
    }
    // Written after the backup: only in the old file's log.
    {
      auto c = db::open_app_database();
      ASSERT_TRUE(add_desk(*c, "c-after-backup"));
      ASSERT_TRUE(add_desk(*c, "d-after-backup"));
    }
    ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);

    std::optional<db::Connection> lent;
    if (tc.lent_across) {
      lent.emplace(*db::open_app_database());
      EXPECT_EQ(desk_ids(*lent).size(), 3u);
    }
    if (tc.sides == Sides::removed)
      for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    if (tc.sides == Sides::backup_brings_its_log)
      std::filesystem::rename(backup.string() + "-wal", path.string() + "-wal");
    std::filesystem::rename(backup, path);

    std::vector<std::string> expected = in_backup;
    if (tc.used_after) {
      auto c = db::open_app_database();
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(desk_ids(*c), in_backup);
      ASSERT_TRUE(add_desk(*c, "e-after-restore"));
      EXPECT_EQ(desk_ids(*c).size(), in_backup.size() + 1);
      expected.push_back("e-after-restore");
      if (lent) {
        // The connection that was out still reads the old file, and is closed when it comes back.
        EXPECT_EQ(desk_ids(*lent).size(), 3u);
        lent.reset();
      }
      EXPECT_EQ(desk_ids(*c), expected);
    }
    lent.reset();
    db::close_idle_connections();  // as at the end of the process
    EXPECT_EQ(desks_in_file(path), expected);
    EXPECT_EQ(set_aside_logs(home.data_dir()), tc.logs_set_aside);
    // And a later start reads the same.
    {
      auto c = db::open_app_database();
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(desk_ids(*c), expected);
    }
    db::close_idle_connections();
  }
}
