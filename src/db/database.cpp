#include "db/database.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "db/app_settings.hpp"
#include "logging/log.hpp"
#include "runtime/paths.hpp"

namespace fs = std::filesystem;

namespace quillora::db {

namespace {
constexpr const char* kTarget = "quillora_tallisen::db";
// Statements kept prepared per connection: more than the program has distinct statements on its
// busiest paths, so a warm connection prepares nothing.
constexpr size_t kCacheSize = 64;
// Idle connections kept by the pool; more may be lent out at once, and those above this many are
// closed when they come back.
constexpr size_t kMaxIdle = 8;
// The log is cut back to this size after a checkpoint has restarted it, and to nothing when the last
// connection closes.
constexpr int64_t kJournalSizeLimit = 4 * 1024 * 1024;
}  // namespace

namespace detail {

// A file as the system knows it (device and inode).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// One open SQLite connection with its statement cache.
struct Session {
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db = nullptr;
  std::string path;         // as it was opened, the pool's key
  FileId file;              // the file it opened: a file replaced at the same path is another database
  uint64_t generation = 0;  // of its path in the pool: an earlier one is closed when it comes back
  bool retired = false;     // closes without carrying its log into the database file (see ~Session)
  bool read_only = false;
  std::list<Cached> cache;  // most recently used first
  int lent = 0;             // statements borrowed and not yet given back
  bool detached = false;    // its handle ended while statements were still out
  int savepoints = 0;       // savepoints open inside the outer transaction

  ~Session() {
    for (auto& c : cache) sqlite3_finalize(c.stmt);
    if (!db) return;
    // The last connection to a file checkpoints its log into it as it closes. A retired one writes
    // nothing: its file has been replaced (the log belongs to the old file), or the shared-memory
    // index it mapped can no longer be written (the checkpoint would write there).
    if (retired) (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
    sqlite3_close_v2(db);
  }

  std::string last_error() const { return db ? sqlite3_errmsg(db) : "no connection"; }

  void give_back(sqlite3_stmt* s) {
    --lent;
    const char* sql = sqlite3_sql(s);
    cache.push_front({sql ? sql : "", s});
    while (cache.size() > kCacheSize) {
      sqlite3_finalize(cache.back().stmt);
      cache.pop_back();
    }
  }

  // Leaves no transaction open, so that the next borrower starts clean. False when that failed.
  bool settle() {
    savepoints = 0;
    if (sqlite3_get_autocommit(db)) return true;
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db) != 0;
  }
};

}  // namespace detail

namespace {

using detail::FileId;
using detail::Session;

std::optional<FileId> file_id(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Whether the file carries the immutable flag (chattr +i), as far as its file system tells.
bool is_immutable(const std::string& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (sx.stx_attributes & STATX_ATTR_IMMUTABLE);
}

// Renames `file` to "<file>.replaced-<UTC time>" (with a number added if that is taken), never
// over another file. Gives the new name.
Result<std::string> set_aside(const std::string& file) {
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
  for (int n = 1; n < 100; ++n) {
    std::string target = file + ".replaced-" + stamp + (n > 1 ? fmt::format("-{}", n) : std::string());
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return fail(std::strerror(errno));
  }
  return fail("no free name beside it");
}

// The connections kept open between operations, for every database file the process uses, and
// what they opened: the database file of each path and the side files SQLite keeps beside it (the
// log "-wal" and its shared-memory index "-shm"). Every connection taken checks that the path
// still names the file its kept connections opened.
//
// A file replaced at its path (a backup moved over it) is another database. The log and index
// beside it may still be the old file's, and SQLite cannot tell: a log carries no mark of the
// database it belongs to (its salts and checksums tie its frames to its own header only), so a new
// connection would read the new file through the old file's log and carry those pages into it at
// its next checkpoint. So the kept connections to the old file are closed without a checkpoint
// (each still writes only to the old file's descriptors), the old side files are set aside (the
// log renamed, kept; the index, rebuilt from a log at will, removed) where they are still the very
// files the kept connections opened, and only then is the new file opened. Side files that came
// with the new file (other inodes) are its own and stay.
class Pool {
 public:
  static Pool& get() {
    // Never destroyed: a thread still running at exit may give a connection back.
    static Pool* pool = [] {
      auto* p = new Pool;
      std::atexit([] { Pool::get().shut_down(); });
      return p;
    }();
    return *pool;
  }

  // An idle connection to the file now at `path`; none when none is kept (the caller opens one);
  // an error when the file cannot be used safely now.
  Result<Session*> take(const std::string& path) {
    const auto now = file_id(path);
    const bool immutable_index = is_immutable(path + "-shm");
    std::vector<Session*> stale;
    Session* found = nullptr;
    Status state;
    {
      std::lock_guard l(mutex_);
      state = check(path, now, immutable_index, stale);
      if (state)
        for (auto it = idle_.end(); it != idle_.begin();) {
          --it;
          if ((*it)->path != path) continue;
          found = *it;
          idle_.erase(it);
          break;
        }
    }
    for (Session* s : stale) destroy(s);
    if (!state) return fail(state.error());
    return found;
  }

  // Takes a connection just opened into the pool's count. False when it opened another file than
  // the one the path's connections use (the path changed while it opened): the caller closes it,
  // unregistered, and takes again.
  bool opened(Session* s) {
    const auto wal = file_id(s->path + "-wal");
    const auto shm = file_id(s->path + "-shm");
    const bool immutable_index = is_immutable(s->path + "-shm");
    std::lock_guard l(mutex_);
    auto [k, inserted] = known_.try_emplace(s->path);
    Known& known = k->second;
    if (inserted) known.generation = ++next_generation_;
    if (!known.db && !known.set_aside_pending) known.db = s->file;  // the file it made where none was
    if (known.db != s->file || known.set_aside_pending) return false;
    // The first connection to a file maps its index for all that follow in this process.
    if (alive_[s->file]++ == 0) known.immutable_index = immutable_index;
    known.wal = wal;
    known.shm = shm;
    s->generation = known.generation;
    return true;
  }

  void give(Session* s) {
    s->detached = false;
    const bool clean = s->settle();
    Session* closing = nullptr;
    Session* evicted = nullptr;
    {
      std::lock_guard l(mutex_);
      auto k = known_.find(s->path);
      const bool current = k != known_.end() && k->second.generation == s->generation;
      if (!current) s->retired = true;
      if (!clean || !current || closed_) {
        closing = s;
      } else {
        idle_.push_back(s);
        if (idle_.size() > kMaxIdle) {
          evicted = idle_.front();
          idle_.pop_front();
        }
      }
    }
    if (closing) destroy(closing);
    if (evicted) destroy(evicted);
  }

  // Closes what is idle. A file replaced, or an index made immutable, since the last operation is
  // noticed here too: the end of the process never carries a log into a file it does not belong to.
  void close_idle() {
    std::deque<Session*> all;
    std::vector<Session*> stale;
    std::vector<std::string> problems;
    {
      std::lock_guard l(mutex_);
      for (auto& [path, known] : known_)
        if (auto st = check(path, file_id(path), is_immutable(path + "-shm"), stale); !st)
          problems.push_back(std::move(st).error());
      all.swap(idle_);
    }
    for (const auto& p : problems) LOG_WARN(kTarget, "⚠️ {}", p);
    for (Session* s : stale) destroy(s);
    for (Session* s : all) destroy(s);
  }

  // At exit: closes what is idle (the last connection to close checkpoints the log into the file),
  // and every connection given back afterwards.
  void shut_down() {
    if (::getpid() != pid_) return;
    {
      std::lock_guard l(mutex_);
      closed_ = true;
    }
    close_idle();
  }

  // Whether the read-only opening of this path was already announced.
  bool first_read_only_notice(const std::string& path) {
    std::lock_guard l(mutex_);
    return read_only_noticed_.insert(path).second;
  }

 private:
  // What the connections of one path opened.
  struct Known {
    std::optional<FileId> db;        // the database file (none: there was none when last looked at)
    std::optional<FileId> wal, shm;  // its side files, as they were when a connection last opened
    bool immutable_index = false;    // whether the index was immutable when this process mapped it
    uint64_t generation = 0;         // of the connections that may be kept
    bool set_aside_pending = false;  // replaced, and the old side files could not be set aside yet
  };

  // Under mutex_: compares what the path's connections opened with what is there now, and acts on
  // a change. The connections it retires that are idle go to `stale`, to be closed outside the lock.
  Status check(const std::string& path, const std::optional<FileId>& now, bool immutable_index,
               std::vector<Session*>& stale) {
    auto k = known_.find(path);
    if (k == known_.end()) return {};
    Known& known = k->second;
    if (known.db != now || known.set_aside_pending) return replaced(path, known, now, stale);
    if (!known.db || immutable_index == known.immutable_index) return {};
    // The index changed its mode under the connections (chattr +i or -i). SQLite maps it once per
    // file and process, writable or read-only as it could open it then, and a write through a
    // writable map of a file made immutable kills the process (SIGBUS). So the connections close
    // (without the checkpoint, which writes there) and new ones map the index as it is now: an
    // immutable one read-only, so that reads go on and writes are refused. While some are still lent
    // out, the map stays; with an immutable index nothing is served until they are back.
    size_t idle = 0;
    for (Session* s : idle_) idle += s->path == path && s->file == *known.db;
    const int alive = alive_.contains(*known.db) ? alive_.at(*known.db) : 0;
    const bool lent = static_cast<size_t>(alive) > idle;
    if (lent && !immutable_index) return {};  // writable again: switched once they are back
    retire(path, known, stale);
    if (lent)
      return fail(fmt::format("the database's shared-memory file {}-shm cannot be written any more (it was made "
                              "immutable while the database was open)",
                              path));
    return {};
  }

  // Under mutex_: the path's file was replaced (or removed).
  Status replaced(const std::string& path, Known& known, const std::optional<FileId>& now,
                  std::vector<Session*>& stale) {
    retire(path, known, stale);
    known.set_aside_pending = true;
    const std::string wal = path + "-wal", shm = path + "-shm";
    std::string kept;
    if (known.wal && file_id(wal) == known.wal) {
      auto aside = set_aside(wal);
      if (!aside)
        return fail(fmt::format("the database file {} was replaced while it was open, and the log of the "
                                "replaced file could not be set aside: {}",
                                path, aside.error()));
      kept = std::move(*aside);
      known.wal.reset();
    }
    if (known.shm && file_id(shm) == known.shm) {
      if (::unlink(shm.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("the database file {} was replaced while it was open, and the shared-memory "
                                "index of the replaced file could not be removed: {}",
                                path, std::strerror(errno)));
      known.shm.reset();
    }
    LOG_WARN(kTarget, "⚠️ The database file {} was replaced while it was open: {}{}", path,
             now ? "the new file is opened afresh" : "it is gone",
             kept.empty() ? std::string() : "; the replaced file's log is kept as " + kept);
    known.db = now;
    known.set_aside_pending = false;
    known.immutable_index = false;
    return {};
  }

  // Under mutex_: the path's connections from now on are new ones; the idle ones go to `stale`,
  // those lent out close when they come back, and none of them checkpoints as it closes.
  void retire(const std::string& path, Known& known, std::vector<Session*>& stale) {
    known.generation = ++next_generation_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->path != path) {
        ++it;
        continue;
      }
      (*it)->retired = true;
      stale.push_back(*it);
      it = idle_.erase(it);
    }
  }

  // Closes a connection the pool counted. Not under mutex_.
  void destroy(Session* s) {
    const FileId file = s->file;
    const std::string path = s->path;
    delete s;
    std::lock_guard l(mutex_);
    auto a = alive_.find(file);
    if (a == alive_.end() || --a->second > 0) return;
    alive_.erase(a);
    // With no connection left nothing of this process holds the files: the next opening starts as
    // a new process would.
    auto k = known_.find(path);
    if (k != known_.end() && k->second.db == file && !k->second.set_aside_pending) known_.erase(k);
  }

  std::mutex mutex_;
  std::deque<Session*> idle_;  // least recently given back first
  std::map<std::string, Known> known_;
  std::map<FileId, int> alive_;  // connections open per database file, idle or lent out
  uint64_t next_generation_ = 0;
  bool closed_ = false;
  pid_t pid_ = ::getpid();
  std::set<std::string> read_only_noticed_;
};

Status run(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string msg = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return fail(msg);
}

// The first column of the first row of a statement without parameters.
Result<std::string> query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return fail(msg);
  }
  int rc = sqlite3_step(st);
  std::string out;
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    if (t) out = reinterpret_cast<const char*>(t);
    rc = sqlite3_step(st);
  }
  if (rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return fail(msg);
  }
  sqlite3_finalize(st);
  return out;
}

// The settings every connection gets, whatever its mode.
Status configure(sqlite3* db) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  int fk = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk) != SQLITE_OK || fk != 1)
    return fail(std::string("failed to enable foreign keys: ") + sqlite3_errmsg(db));
  // The log and its index stay when the last connection closes (the log emptied): a later start
  // finds them, so it can read from a folder that has since become read-only, and needs no new disk
  // space to read when the disk is full.
  int persist = 1;
  (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return {};
}

Result<sqlite3*> open_raw(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    return fail(msg);
  }
  if (auto c = configure(raw); !c) {
    sqlite3_close_v2(raw);
    return fail(c.error());
  }
  return raw;
}

// A "file:" address of a path, with the characters that end or escape a path there encoded.
std::string file_uri(const std::string& path, const char* query) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '?' || c == '#' || c == '%' || c < 0x21 || c >= 0x7f) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out + "?" + query;
}

// Whether the file or its folder refuses writes (a read-only mount, an immutable file or folder,
// missing permissions).
bool cannot_write(const fs::path& path) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  return ::access(dir.c_str(), W_OK) != 0 || (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0);
}

// Whether a log file with frames in it lies beside the database.
bool has_log_content(const fs::path& path) {
  struct stat st{};
  return ::stat((path.string() + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

// A read-only connection to a database that cannot be written, in the journal mode it already has.
Result<sqlite3*> open_read_only(const fs::path& path) {
  QT_TRY(sqlite3* raw, open_raw(path.string(), SQLITE_OPEN_READONLY));
  auto probe = query_text(raw, "SELECT COUNT(*) FROM sqlite_master");
  if (probe) return raw;
  sqlite3_close_v2(raw);
  // The log index cannot be made beside a log-mode database in a read-only folder. With no log
  // content there is nothing the file alone lacks, and nobody can write it: read it as it stands.
  if (has_log_content(path)) return fail(probe.error());
  QT_TRY(raw, open_raw(file_uri(path.string(), "immutable=1"), SQLITE_OPEN_READONLY));
  if (auto again = query_text(raw, "SELECT COUNT(*) FROM sqlite_master"); !again) {
    sqlite3_close_v2(raw);
    return fail(again.error());
  }
  return raw;
}

// Opens a new connection to `path` with the program's settings.
Result<Session*> open_session(const fs::path& path) {
  std::error_code ec;
  bool existed = fs::exists(path, ec);  // a path that cannot be looked at fails in the open below
  QT_TRY(sqlite3* raw, open_raw(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  auto s = std::make_unique<Session>();
  s->db = raw;
  s->path = path.string();
  if (!existed) (void)paths::restrict_file(path);
  // Write-ahead logging: readers and the writer never block each other. With synchronous FULL the
  // log is synced at every commit, so an answered write survives the program being killed and a
  // power loss alike.
  auto journal = query_text(raw, "PRAGMA journal_mode=WAL");
  Status settings = journal ? Status{} : Status(fail(journal.error()));
  if (journal && *journal != "wal")
    settings = fail("failed to switch to write-ahead logging: journal mode is " + *journal);
  if (settings) settings = run(raw, "PRAGMA synchronous=FULL");
  if (settings) {
    // Not an error where the file is read-only: the limit only matters to a writer.
    (void)run(raw, fmt::format("PRAGMA journal_size_limit={}", kJournalSizeLimit).c_str());
  }
  if (!settings) {
    if (!existed || !(sqlite3_db_readonly(raw, "main") == 1 || cannot_write(path))) return fail(settings.error());
    auto ro = open_read_only(path);
    if (!ro) return fail(settings.error());
    sqlite3_close_v2(s->db);
    s->db = *ro;
  }
  s->read_only = sqlite3_db_readonly(s->db, "main") == 1;
  // One read opens the log and its index, so that the pool knows the side files this connection uses.
  if (auto probe = query_text(s->db, "PRAGMA schema_version"); !probe) return fail(probe.error());
  if (auto id = file_id(s->path)) s->file = *id;
  if (s->read_only && Pool::get().first_read_only_notice(s->path))
    LOG_WARN(kTarget, "⚠️ The database {} cannot be written: it is open read-only, and every change is refused",
             s->path);
  return s.release();
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : session_(o.session_), stmt_(o.stmt_), bind_error_(std::move(o.bind_error_)) {
  o.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  session_->give_back(stmt_);
  if (session_->detached && session_->lent == 0) Pool::get().give(session_);
}

Statement& Statement::bind(int i, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK && bind_error_.empty()) bind_error_ = session_->last_error();
  return *this;
}
Statement& Statement::bind(int i, int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK && bind_error_.empty()) bind_error_ = session_->last_error();
  return *this;
}
Statement& Statement::bind(int i, double v) {
  if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK && bind_error_.empty()) bind_error_ = session_->last_error();
  return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK &&
      bind_error_.empty())
    bind_error_ = session_->last_error();
  return *this;
}

Statement& Statement::bind_unowned(int i, std::string_view v) {
  // The bindings are cleared when the statement goes back to its cache, before the text can go.
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK &&
      bind_error_.empty())
    bind_error_ = session_->last_error();
  return *this;
}

Result<bool> Statement::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(session_->last_error());
}

Result<int64_t> Statement::execute() {
  for (;;) {
    QT_TRY(bool row, step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(session_->db));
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
std::string_view Statement::column_text_view(int c) const {
  const unsigned char* t = sqlite3_column_text(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string_view();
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

Connection::Connection(Connection&& o) noexcept : session_(o.session_) { o.session_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    release();
    session_ = o.session_;
    o.session_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() {
  Session* s = session_;
  session_ = nullptr;
  if (!s) return;
  if (s->lent > 0) {
    // A statement still out gives the connection back when it goes.
    s->detached = true;
    return;
  }
  Pool::get().give(s);
}

sqlite3* Connection::raw() const { return session_ ? session_->db : nullptr; }
std::string Connection::last_error() const { return session_ ? session_->last_error() : "no connection"; }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(session_->db); }
bool Connection::in_transaction() const { return session_ && sqlite3_get_autocommit(session_->db) == 0; }
bool Connection::read_only() const { return session_ && session_->read_only; }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!session_) return fail("no connection");
  auto& cache = session_->cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->sql == sql) {
      sqlite3_stmt* s = it->stmt;
      cache.erase(it);
      ++session_->lent;
      return Statement(session_, s);
    }
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(session_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                              nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return fail(last_error());
  }
  if (!s) return fail("not a statement");
  ++session_->lent;
  return Statement(session_, s);
}

Status Connection::execute_batch(std::string_view sql) {
  if (!session_) return fail("no connection");
  std::string text(sql);
  return run(session_->db, text.c_str());
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& c, bool immediate) {
  Session* s = c.session_;
  if (!s) return fail("no connection");
  if (sqlite3_get_autocommit(s->db) == 0) {
    int depth = s->savepoints + 1;
    QT_TRY_VOID(run(s->db, fmt::format("SAVEPOINT qt_savepoint_{}", depth).c_str()));
    s->savepoints = depth;
    return Transaction(s, depth);
  }
  QT_TRY_VOID(run(s->db, immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  s->savepoints = 0;
  return Transaction(s, 0);
}

Transaction::Transaction(Transaction&& o) noexcept : session_(o.session_), savepoint_(o.savepoint_), done_(o.done_) {
  o.done_ = true;
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  if (done_) return;
  done_ = true;
  if (savepoint_ == 0) {
    (void)run(session_->db, "ROLLBACK");
    session_->savepoints = 0;
    return;
  }
  // A failed statement may have ended the outer transaction already; then there is nothing to undo.
  if (sqlite3_get_autocommit(session_->db)) return;
  (void)run(session_->db, fmt::format("ROLLBACK TO qt_savepoint_{0}; RELEASE qt_savepoint_{0}", savepoint_).c_str());
  session_->savepoints = savepoint_ - 1;
}

Status Transaction::commit() {
  if (done_) return fail("the transaction has already ended");
  if (savepoint_ > 0) {
    if (sqlite3_get_autocommit(session_->db)) {
      done_ = true;
      return fail("the transaction has already ended");
    }
    auto r = run(session_->db, fmt::format("RELEASE qt_savepoint_{}", savepoint_).c_str());
    if (!r) {
      rollback();
      return r;
    }
    done_ = true;
    session_->savepoints = savepoint_ - 1;
    return {};
  }
  done_ = true;
  auto r = run(session_->db, "COMMIT");
  if (!r) (void)run(session_->db, "ROLLBACK");
  session_->savepoints = 0;
  return r;
}

// ---- Opening ----

Result<fs::path> get_database_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return fail("Failed to get app data dir: " + dir.error());
  return *dir / database_file_name;
}

Result<Connection> sqlite_open_connection(const fs::path& path) {
  const std::string key = path.string();
  for (int attempt = 1;; ++attempt) {
    QT_TRY(Session* kept, Pool::get().take(key));
    if (kept) return Connection(kept);
    QT_TRY(Session* fresh, open_session(path));
    if (Pool::get().opened(fresh)) return Connection(fresh);
    // The file at the path changed while this connection opened it: it closes unwritten, and the
    // next round sees the change.
    fresh->retired = true;
    delete fresh;
    if (attempt == 3) return fail("the database file " + key + " keeps changing while it is opened");
  }
}

Result<Connection> open_app_database() {
  QT_TRY(auto p, get_database_path());
  return sqlite_open_connection(p);
}

void close_idle_connections() { Pool::get().close_idle(); }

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
  QT_TRY(auto value, read_setting(c, "schema_version"));
  if (!value) return 0;
  return parse_schema_version(*value).value_or(0);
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
  {
    // The script and the version it writes in one transaction: the log is synced once instead of
    // at each of its statements, and a script that fails part-way leaves the file as it was.
    QT_TRY(auto tx, Transaction::begin(c));
    QT_TRY_VOID(c.execute_batch(schema_script()));
    QT_TRY_VOID(write_setting(c, "schema_version", std::to_string(SCHEMA_VERSION)));
    QT_TRY_VOID(tx.commit());
  }
  LOG_INFO(kTarget, "✅ Database schema initialized successfully");
  return c;
}

Result<Connection> initialize_database() {
  auto p = get_database_path();
  if (!p) return fail(p.error());
  return initialize_database_at(*p);
}

}  // namespace quillora::db
