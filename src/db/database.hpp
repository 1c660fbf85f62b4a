#pragma once
// The local database: one file, a fresh connection per operation, positional parameters only.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace quillora::db {

inline constexpr int32_t SCHEMA_VERSION = 1;
inline constexpr const char* database_file_name = "quillora-tallisen.db";

using Null = std::monostate;
using Value = std::variant<Null, int64_t, double, std::string, std::vector<uint8_t>>;

class Connection;

// A prepared statement borrowed from its connection's cache. Parameters are 1-based.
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
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<int64_t> column_optional_int(int col) const;
  int column_type(int col) const;

 private:
  friend class Connection;
  Statement(Connection* c, sqlite3_stmt* s) : conn_(c), stmt_(s) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::string bind_error_;
};

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  sqlite3* raw() const { return db_; }

  // Prepares (or takes from the cache of up to 16) a statement.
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

 private:
  friend class Statement;
  friend Result<Connection> sqlite_open_connection(const std::filesystem::path&);
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* s);
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_ = nullptr;
  std::list<Cached> cache_;  // most recently used first
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c, bool immediate = true);
  Transaction(Transaction&& o) noexcept : c_(o.c_), done_(o.done_) { o.done_ = true; }
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection& c) : c_(&c) {}
  Connection* c_;
  bool done_ = false;
};

// The database file in the application data folder. Creates nothing.
Result<std::filesystem::path> get_database_path();
// A connection with the program's settings (read-write, create, 5 s busy time-out, foreign keys on).
Result<Connection> sqlite_open_connection(const std::filesystem::path& path);
// get_database_path then sqlite_open_connection.
Result<Connection> open_app_database();
// Brings the schema up to date; returns an open connection.
Result<Connection> initialize_database();
Result<Connection> initialize_database_at(const std::filesystem::path& path);

// The schema script, run as one batch.
std::string_view schema_script();

// Parses a stored schema_version text: an optional sign and digits, nothing else, in 32-bit range.
std::optional<int32_t> parse_schema_version(std::string_view text);

}  // namespace quillora::db
