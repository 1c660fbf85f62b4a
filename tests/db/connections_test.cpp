// Connections kept open between operations and the transactions on them: what one borrower leaves
// behind never reaches the next, handles open at the same time are separate connections, a file
// replaced at the same path is never served from a connection to the old one, and nested
// transactions keep or undo exactly their own rows.
#include <gtest/gtest.h>

#include <atomic>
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
