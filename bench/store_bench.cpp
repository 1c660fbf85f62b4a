// The store's cost per operation beside its floor, in one run, interleaved: saving a message item
// (one durable commit: an insert, the conversation's counter and its read-back in one transaction)
// and listing the desks, each next to the same statements on one raw SQLite connection that stays
// open with everything prepared (WAL, synchronous=FULL, the same file). A third column runs the
// program's operation with a new connection for each one (every connection closed in between, as
// a connection per operation does), to show what keeping connections open saves.
//
// Prints, per operation, the median time of each column and the ratio program/floor as
// min/median/max over the rounds.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "chat/desks.hpp"
#include "chat/message_items.hpp"
#include "context/app_context.hpp"
#include "db/database.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 15;
constexpr int kOpsPerRound = 40;

class NoEvents : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor: one raw connection, statements prepared once.
struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* read_back = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* desks = nullptr;

  void open(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      die("floor open");
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    auto prep = [&](const char* sql, sqlite3_stmt** st) {
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    };
    prep("BEGIN IMMEDIATE", &begin);
    prep("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, content) VALUES (?1, ?2, "
         "'user', ?3, ?4)",
         &insert);
    prep("UPDATE conversations SET updated_at = CURRENT_TIMESTAMP, message_count = message_count + 1 WHERE id = ?1",
         &count);
    prep("SELECT title, message_count FROM conversations WHERE id = ?1", &read_back);
    prep("COMMIT", &commit);
    prep("SELECT id, name, description, category, integrations, theme, enriched_data, system_prompt, position, "
         "created_at FROM desks ORDER BY position ASC, created_at ASC, rowid ASC",
         &desks);
  }
  void close() {
    for (sqlite3_stmt* s : {begin, insert, count, read_back, commit, desks}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
    *this = Floor{};
  }
  static void run(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  }
  void save(const std::string& id, int64_t conv, int64_t seq, const std::string& content) {
    run(begin);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, conv);
    sqlite3_bind_int64(insert, 3, seq);
    sqlite3_bind_text(insert, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    sqlite3_bind_int64(count, 1, conv);
    run(count);
    sqlite3_bind_int64(read_back, 1, conv);
    if (sqlite3_step(read_back) == SQLITE_ROW) {
      std::string title(reinterpret_cast<const char*>(sqlite3_column_text(read_back, 0)));
      (void)sqlite3_column_int64(read_back, 1);
    }
    sqlite3_reset(read_back);
    if (sqlite3_step(commit) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(commit);
  }
  size_t list_desks() {
    size_t n = 0;
    while (sqlite3_step(desks) == SQLITE_ROW) {
      for (int c = 0; c < 10; ++c) (void)sqlite3_column_text(desks, c);
      ++n;
    }
    sqlite3_reset(desks);
    return n;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per operation of a batch.
double time_batch(const std::function<void(int)>& op) {
  auto t0 = Clock::now();
  for (int i = 0; i < kOpsPerRound; ++i) op(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kOpsPerRound;
}

void report(const char* what, const std::vector<double>& program, const std::vector<double>& floor,
            const std::vector<double>& per_op) {
  std::vector<double> ratio, per_op_ratio;
  for (size_t i = 0; i < program.size(); ++i) {
    ratio.push_back(program[i] / floor[i]);
    per_op_ratio.push_back(per_op[i] / floor[i]);
  }
  auto [rmin, rmax] = std::minmax_element(ratio.begin(), ratio.end());
  auto [pmin, pmax] = std::minmax_element(per_op_ratio.begin(), per_op_ratio.end());
  std::printf("%-22s program %8.1f us  floor %8.1f us  ratio min/median/max %.2f / %.2f / %.2f\n", what,
              median(program), median(floor), *rmin, median(ratio), *rmax);
  std::printf("%-22s a connection per operation %8.1f us  ratio to floor min/median/max %.2f / %.2f / %.2f\n", "",
              median(per_op), *pmin, median(per_op_ratio), *pmax);
}

}  // namespace

int main() {
  quillora::testing::TempHome home;
  setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:9", 1);
  log::configure("warn", "never");
  AppContext app(Runtime::global(), std::make_shared<NoEvents>());
  if (!db::initialize_database()) die("database");
  int64_t conv = 0;
  {
    auto c = db::open_app_database();
    if (!c) die(c.error());
    for (int i = 0; i < 20; ++i)
      if (!chat::create_desk({"Desk " + std::to_string(i), "A desk", "Work", "Be brief.", "{}"})) die("desk");
    auto desks = chat::get_desks();
    if (!desks || desks->empty()) die("desks");
    if (!c->execute("INSERT INTO conversations (user_id, desk_id, title) VALUES (1, ?1, 'Bench')", desks->front().id))
      die("conversation");
    conv = c->last_insert_rowid();
  }
  const std::string content = "A message of ordinary length, about as long as a sentence or two in a chat.";
  const std::string path = home.db_path().string();
  int64_t seq = 0, n = 0;
  std::vector<double> save_program, save_floor, save_per_op, list_program, list_floor, list_per_op;
  auto program_save = [&](int) {
    chat::ChatMessageItem m;
    m.item_id = "p" + std::to_string(n++);
    m.conversation_id = conv;
    m.item_type = "user";
    m.sequence = ++seq;
    m.content = content;
    if (auto r = chat::save_chat_message_item(app, m); !r) die(r.error());
  };
  auto program_list = [&](int) {
    if (auto d = chat::get_desks(); !d || d->size() != 20) die("get_desks");
  };
  for (int round = 0; round < kRounds; ++round) {
    // The program, with its connections kept.
    save_program.push_back(time_batch(program_save));
    list_program.push_back(time_batch(program_list));
    // The floor, with the program's connections still open (as they are in the running program).
    Floor floor;
    floor.open(path);
    save_floor.push_back(time_batch([&](int) { floor.save("f" + std::to_string(n++), conv, ++seq, content); }));
    list_floor.push_back(time_batch([&](int) {
      if (floor.list_desks() != 20) die("floor desks");
    }));
    floor.close();
    // A connection per operation: nothing stays open between operations.
    save_per_op.push_back(time_batch([&](int i) {
      program_save(i);
      db::close_idle_connections();
    }));
    list_per_op.push_back(time_batch([&](int i) {
      program_list(i);
      db::close_idle_connections();
    }));
  }
  std::printf("store_bench: %d rounds of %d operations, interleaved\n", kRounds, kOpsPerRound);
  report("save_chat_message_item", save_program, save_floor, save_per_op);
  report("get_desks (20 desks)", list_program, list_floor, list_per_op);
  return 0;
}
