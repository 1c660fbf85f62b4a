#pragma once
// The local database: one file, connections kept open for the life of the process, positional
// parameters only.
//
// Connections come from a small pool: `open_app_database()` (or `sqlite_open_connection(path)`)
// lends one, with the statements it prepared before still cached, and the handle gives it back when
// it goes out of scope. A lent connection belongs to its handle alone, so it may move between
// threads with a coroutine but is never used by two threads at once. Keeping connections open keeps
// the write-ahead log alive: a commit is one append and one sync of the log, with no re-creation of
// the log and no re-reading of the schema per operation.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace quillora::db {

inline constexpr int32_t SCHEMA_VERSION = 1;
inline constexpr const char* database_file_name = "quillora-tallisen.db";

using Null = std::monostate;
using Value = std::variant<Null, int64_t, double, std::string, std::vector<uint8_t>>;

class Connection;
class Transaction;
namespace detail {
struct Session;
}

// A prepared statement borrowed from its connection's cache; it goes back, reset, when destroyed.
// Parameters are 1-based. A statement must not outlive the connection handle it came from.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& v) {
    if (v) return bind(index, *v);
    return bind(index, nullptr);
  }
  // Binds a text without copying it, for a long one: it is read where it is, so it must stay in
  // place and unchanged until this statement is destroyed. Absent: NULL.
  Statement& bind_unowned(int index, std::string_view v);
  Statement& bind_unowned(int index, const std::optional<std::string>& v) {
    if (v) return bind_unowned(index, std::string_view(*v));
    return bind(index, nullptr);
  }

  // Binds every argument in order, starting at ?1.
  template <typename... A>
  Statement& bind_all(const A&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // Advances: true with a row, false when done, an error text otherwise.
  Result<bool> step();
  // Runs to completion and gives the number of changed rows.
  Result<int64_t> execute();

  bool is_null(int col) const;
  int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  // The column's text, valid until the next step or reset.
  std::string_view column_text_view(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<int64_t> column_optional_int(int col) const;
  int column_type(int col) const;

 private:
  friend class Connection;
  Statement(detail::Session* s, sqlite3_stmt* st) : session_(s), stmt_(st) {}
  detail::Session* session_;
  sqlite3_stmt* stmt_;
  std::string bind_error_;
};

// A handle of one open connection. Destroying it gives the connection back to the pool, with any
// transaction it left open rolled back.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  sqlite3* raw() const;

  // Prepares a statement, or takes it from this connection's cache.
  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Status execute_batch(std::string_view sql);
  // Runs one statement with the given positional parameters and gives the changed row count.
  template <typename... A>
  Result<int64_t> execute(std::string_view sql, const A&... args) {
    QT_TRY(auto st, prepare(sql));
    st.bind_all(args...);
    return st.execute();
  }
  int64_t last_insert_rowid() const;
  std::string last_error() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // Whether this connection can only read: the data folder or the file cannot be written.
  bool read_only() const;

 private:
  friend class Statement;
  friend class Transaction;
  friend Result<Connection> sqlite_open_connection(const std::filesystem::path&);
  explicit Connection(detail::Session* s) : session_(s) {}
  void release();
  detail::Session* session_ = nullptr;
};

// A transaction that rolls back unless committed.
//
// `immediate` (the default) takes the write lock at the start, so that what the transaction reads
// before it writes (a highest position, the next sequence number) cannot be changed by another
// connection or process before it commits; a deferred one takes it at its first write. Begun on a
// connection that is already inside a transaction, it is a savepoint of that one: its commit keeps
// its changes for the outer commit, its rollback undoes only its own. So a function that writes
// several rows in a transaction of its own can also run as part of a caller's larger one.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c, bool immediate = true);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // Commits (or releases the savepoint). A failed commit is rolled back.
  Status commit();
  // Undoes every change made since begin; a no-op once committed or rolled back.
  void rollback();
  bool nested() const { return savepoint_ > 0; }

 private:
  Transaction(detail::Session* s, int savepoint) : session_(s), savepoint_(savepoint) {}
  detail::Session* session_;
  int savepoint_;  // 0 for the outermost transaction, else the savepoint's depth
  bool done_ = false;
};

// Runs `body(conn)` in one immediate transaction on `conn`: commits when the body succeeds, rolls
// back when it fails, and gives the body's result (a Status or a Result<T>). A failing BEGIN or
// COMMIT gives the database's error text. Everything the body writes goes through `conn` (a helper
// that takes a Connection& joins the transaction, as a savepoint where it begins one of its own); a
// second connection opened inside the body would wait for this one's write lock.
template <typename F>
auto write_transaction(Connection& conn, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  auto tx = Transaction::begin(conn, /*immediate=*/true);
  if (!tx) return R(std::unexpect, std::move(tx).error());
  R r = std::forward<F>(body)(conn);
  if (!r) return r;  // the transaction rolls back as it goes out of scope
  if (auto c = tx->commit(); !c) return R(std::unexpect, std::move(c).error());
  return r;
}

// The same on a connection of the application database.
Result<Connection> open_app_database();
template <typename F>
auto write_transaction(F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  auto conn = open_app_database();
  if (!conn) return R(std::unexpect, std::move(conn).error());
  return write_transaction(*conn, std::forward<F>(body));
}

// The database file in the application data folder. Creates nothing.
Result<std::filesystem::path> get_database_path();
// A connection to the file with the program's settings: read-write and created when missing, 5 s busy
// time-out, foreign keys on, write-ahead log with a sync at every commit. A file whose folder or which
// itself cannot be written opens read-only: it answers reads and refuses every write.
Result<Connection> sqlite_open_connection(const std::filesystem::path& path);
// Brings the schema up to date; returns an open connection.
Result<Connection> initialize_database();
Result<Connection> initialize_database_at(const std::filesystem::path& path);

// Closes every idle connection of the pool (connections lent out close when given back). For the
// end of the process and for tests that need the files closed.
void close_idle_connections();

// The schema script, run as one batch.
std::string_view schema_script();

// Parses a stored schema_version text: an optional sign and digits, nothing else, in 32-bit range.
std::optional<int32_t> parse_schema_version(std::string_view text);

}  // namespace quillora::db
