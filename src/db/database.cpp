#include "db/database.hpp"

#include <sys/stat.h>

#include <climits>

#include "logging/log.hpp"
#include "runtime/paths.hpp"

namespace fs = std::filesystem;

namespace quillora::db {

namespace {
constexpr const char* kTarget = "quillora_tallisen::db";
constexpr size_t kCacheSize = 16;
}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), bind_error_(std::move(o.bind_error_)) {
  o.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  const char* sql = sqlite3_sql(stmt_);
  conn_->give_back(sql ? sql : "", stmt_);
}

Statement& Statement::bind(int i, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK && bind_error_.empty()) bind_error_ = conn_->last_error();
  return *this;
}
Statement& Statement::bind(int i, int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK && bind_error_.empty()) bind_error_ = conn_->last_error();
  return *this;
}
Statement& Statement::bind(int i, double v) {
  if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK && bind_error_.empty()) bind_error_ = conn_->last_error();
  return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK &&
      bind_error_.empty())
    bind_error_ = conn_->last_error();
  return *this;
}

Result<bool> Statement::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(conn_->last_error());
}

Result<int64_t> Statement::execute() {
  for (;;) {
    QT_TRY(bool row, step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(conn_->raw()));
}

bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int Statement::column_type(int c) const { return sqlite3_column_type(stmt_, c); }
int64_t Statement::column_int(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::column_double(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Statement::column_text(int c) const {
  const unsigned char* t = sqlite3_column_text(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Statement::column_optional_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_text(c);
}
std::optional<int64_t> Statement::column_optional_int(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_int(c);
}

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    this->~Connection();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Result<Statement> Connection::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      sqlite3_stmt* s = it->stmt;
      cache_.erase(it);
      return Statement(this, s);
    }
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return fail(last_error());
  }
  if (!s) return fail("not a statement");
  return Statement(this, s);
}

void Connection::give_back(std::string sql, sqlite3_stmt* s) {
  if (!db_) {
    sqlite3_finalize(s);
    return;
  }
  cache_.push_front({std::move(sql), s});
  while (cache_.size() > kCacheSize) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
}

Status Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : last_error();
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& c, bool immediate) {
  QT_TRY_VOID(c.execute_batch(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(c);
}

Transaction::~Transaction() {
  if (!done_) (void)c_->execute_batch("ROLLBACK");
}

Status Transaction::commit() {
  done_ = true;
  auto r = c_->execute_batch("COMMIT");
  if (!r) (void)c_->execute_batch("ROLLBACK");
  return r;
}

// ---- Opening ----

Result<fs::path> get_database_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return fail("Failed to get app data dir: " + dir.error());
  return *dir / database_file_name;
}

Result<Connection> sqlite_open_connection(const fs::path& path) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  std::error_code ec;
  bool existed = fs::exists(path, ec);  // a path that cannot be looked at fails in the open below
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    return fail(msg);
  }
  Connection c(raw);
  if (!existed) (void)paths::restrict_file(path);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  int fk = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk) != SQLITE_OK || fk != 1)
    return fail("failed to enable foreign keys: " + c.last_error());
  // Write-ahead logging: readers and the writer never block each other. With synchronous FULL the
  // log is synced at every commit, so an answered write survives the program being killed and a
  // power loss alike.
  std::string journal;
  {
    QT_TRY(auto mode, c.prepare("PRAGMA journal_mode=WAL"));
    QT_TRY(bool row, mode.step());
    if (row) journal = mode.column_text(0);
    QT_TRY_VOID(mode.execute());
  }
  if (journal != "wal") return fail("failed to switch to write-ahead logging: journal mode is " + journal);
  QT_TRY_VOID(c.execute_batch("PRAGMA synchronous=FULL"));
  return c;
}

Result<Connection> open_app_database() {
  QT_TRY(auto p, get_database_path());
  return sqlite_open_connection(p);
}

std::optional<int32_t> parse_schema_version(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

namespace {
// The stored schema version: 0 when there is none or it is not a version text. A failing query is
// an error, never taken for an empty database.
Result<int32_t> stored_version(Connection& c) {
  int64_t count = 0;
  {
    QT_TRY(auto st, c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='app_settings'"));
    QT_TRY(bool row, st.step());
    if (row) count = st.column_int(0);
  }
  if (count <= 0) return 0;
  QT_TRY(auto st, c.prepare("SELECT value FROM app_settings WHERE key = 'schema_version'"));
  QT_TRY(bool row, st.step());
  if (!row || st.column_type(0) != SQLITE_TEXT) return 0;
  return parse_schema_version(st.column_text(0)).value_or(0);
}
}  // namespace

Result<Connection> initialize_database_at(const fs::path& path) {
  // Each new folder 0700 whatever the umask; a real problem shows in the open below.
  if (!path.parent_path().empty()) (void)paths::ensure_private_dir(path.parent_path());
  QT_TRY(auto c, sqlite_open_connection(path));
  QT_TRY(int32_t version, stored_version(c));
  if (version >= SCHEMA_VERSION) {
    LOG_DEBUG(kTarget, "📊 Database schema up to date (version {})", version);
    return c;
  }
  LOG_INFO(kTarget, "📊 Initializing database schema (version {} -> {})", version, SCHEMA_VERSION);
  QT_TRY_VOID(c.execute_batch(schema_script()));
  QT_TRY_VOID(c.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('schema_version', ?1)",
                        std::to_string(SCHEMA_VERSION)));
  LOG_INFO(kTarget, "✅ Database schema initialized successfully");
  return c;
}

Result<Connection> initialize_database() {
  auto p = get_database_path();
  if (!p) return fail(p.error());
  return initialize_database_at(*p);
}

}  // namespace quillora::db
