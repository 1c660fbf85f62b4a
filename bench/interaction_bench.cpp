// The interaction engine's own cost per round: a model stand-in that answers at once (one tool call
// per round, then a final answer) and a tool that finishes at once, so what is measured is the loop
// itself: events, stored items, the tool round's tasks, its analytics event and the message list.
// The analytics events go to a loopback service that answers at once and keeps its connections, as
// a real service does.
//
// Beside it, in the same run and interleaved with it, the floor: a minimal program making the same
// durable commits (the same transactions with the same rows, on one connection kept open with its
// statements prepared once; WAL, synchronous=FULL and the same log size limit, in the same folder)
// and nothing else. The ratio of the two, per pair of runs, is printed with its minimum, median
// and maximum, beside what each side stored, so that the two can be seen to do the same durable
// work. Also the resident memory over 1,000 rounds in one conversation.
//
// The program keeps its database connections open in its pool, as the floor keeps its one, so both
// sides sync the log once per commit and what remains of the ratio is the engine's own cost.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "interaction/chain.hpp"
#include "mcp/mcp_support.hpp"
#include "mcp/registry.hpp"
#include "support/ratios.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"

using namespace quillora;
namespace qt = quillora::testing;

namespace {

constexpr uint32_t kRoundsPerRun = 10;  // nine tool rounds and the final answer

class SilentSink : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Answers at once: a tool call until the last round of a run, then plain text.
class InstantModel : public llm::LLMClient {
 public:
  InstantModel() : llm::LLMClient({}) {}
  Task<Outcome<llm::LLMResponse>> send_message(llm::LLMRequest request) override {
    llm::LLMResponse r;
    // Two turns per tool round follow the user's turn.
    uint32_t round = static_cast<uint32_t>((request.messages.size() - 1) / 2) + 1;
    if (round < kRoundsPerRun) {
      r.content = "working";
      r.tool_calls.push_back({"call_" + std::to_string(round), "echo", Json{{"text", "x"}}});
    } else {
      r.content = "done";
    }
    co_return r;
  }
};

Task<interaction::ToolCallOutcome> instant_tool(std::string name, std::string use_id, std::string, std::string exec_id,
                                                Json, std::shared_ptr<mcp::MCPRegistry>, size_t index,
                                                std::optional<CancellationToken>) {
  co_return interaction::ToolCallOutcome{std::move(exec_id), std::move(use_id), std::move(name), std::nullopt,
                                         Json{{"content", Json::array()}}, index, true, 0};
}

long resident_kb() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time so far in microseconds: of the whole process (every thread), or of the calling thread.
double cpu_us(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double elapsed_us(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since).count();
}

// The analytics service: answers every event at once and keeps its connections open, each served
// by a thread of its own that sleeps in its read between events.
class AnalyticsSink {
 public:
  // One for the whole run (its threads outlive any one benchmark).
  static AnalyticsSink& shared() {
    static auto* sink = new AnalyticsSink();
    return *sink;
  }
  // The events answered so far, and over how many connections.
  std::pair<long, long> seen() const { return {events_.load(), connections_.load()}; }
  // The CPU time its threads have taken so far (accepting, reading, answering), in microseconds.
  double cpu_us() const { return static_cast<double>(cpu_ns_.load()) / 1e3; }

 private:
  AnalyticsSink() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    setenv("QUILLORA_ANALYTICS_URL", ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
    std::thread([this] { accept_loop(); }).detach();
  }
  static long long thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
  }
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      long long start = thread_cpu_ns();
      if (fd < 0) return;
      ++connections_;
      std::thread([this, fd] { serve(fd); }).detach();
      cpu_ns_ += thread_cpu_ns() - start;
    }
  }
  void serve(int fd) {
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string buffer;
    char chunk[16384];
    long long counted = thread_cpu_ns();
    for (;;) {
      auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = buffer.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t length = 0;
        if (auto at = head.find("content-length:"); at != std::string::npos)
          length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        if (buffer.size() >= head_end + 4 + length) {
          buffer.erase(0, head_end + 4 + length);
          ++events_;
          if (::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) break;
          long long now = thread_cpu_ns();
          cpu_ns_ += now - counted;
          counted = now;
          continue;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::atomic<long> events_{0}, connections_{0};
  std::atomic<long long> cpu_ns_{0};
};

struct EngineBench {
  AnalyticsSink& analytics = AnalyticsSink::shared();
  qt::TestApp app;
  std::shared_ptr<mcp::MCPRegistry> registry = mcp::MCPRegistry::create();
  int64_t conversation = 0;
  EngineBench() {
    app.app->set_events(std::make_shared<SilentSink>());
    qt::add_desk("bench-desk", "WORK");
    conversation = qt::add_conversation("bench-desk");
  }
  // One user turn of kRoundsPerRun rounds.
  void run_once() {
    auto chain = interaction::InteractionChain::with_client(app.app, std::make_unique<InstantModel>(), "bench-desk",
                                                            conversation, {});
    chain.run_tool = instant_tool;
    auto r = qt::run_task(interaction::run_interaction_chain(chain, "[2025-01-01 00:00:00] - go", {}, {}, registry));
    if (!r) throw std::runtime_error(r.error().error.text);
    if (r->total_rounds != kRoundsPerRun) throw std::runtime_error("unexpected round count");
  }
};

// The floor: the commits one turn of kRoundsPerRun rounds makes, and nothing else. Each round
// commits its answer as it arrives, a tool round then its tool item, each numbered inside its
// transaction and counted in the conversation; the same schema, so the same indexes.
class CommitFloor {
 public:
  explicit CommitFloor(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr));
    // The program's connection settings: the same busy wait, log mode, sync and log size limit.
    sqlite3_busy_timeout(db_, 5000);
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA journal_size_limit=4194304");
    exec("PRAGMA foreign_keys=ON");
    exec(std::string(db::schema_script()));
    exec("INSERT INTO desks (id, name, category, integrations) VALUES ('floor-desk', 'f', 'WORK', '[]')");
    exec("INSERT INTO conversations (user_id, desk_id, title) VALUES (1, 'floor-desk', 't')");
    conversation_ = sqlite3_last_insert_rowid(db_);
    next_seq_ = prepare("SELECT MAX(sequence) FROM chat_message_items WHERE conversation_id = ?1");
    insert_ = prepare(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, round_number, content, "
        "thoughts, tool_name, tool_use_id, execution_id, parameters, result, error, execution_time_ms, level, "
        "file_resource_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10, ?11, NULL, ?12, NULL, NULL)");
    count_ = prepare(
        "UPDATE conversations SET updated_at = CURRENT_TIMESTAMP, message_count = message_count + ?2 WHERE id = ?1");
    read_count_ = prepare("SELECT title, message_count FROM conversations WHERE id = ?1");
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
  }
  ~CommitFloor() {
    for (auto* s : {next_seq_, insert_, count_, read_count_, begin_, commit_}) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  void run_once() {
    for (uint32_t round = 1; round <= kRoundsPerRun; ++round) commit_round(round, round < kRoundsPerRun);
  }
  int64_t conversation() const { return conversation_; }

 private:
  // A round's answer is committed as it arrives; a round with a tool then commits its tool item.
  void commit_round(uint32_t round, bool with_tool) {
    commit_items(round, "assistant", std::nullopt);
    if (with_tool) commit_items(round, "tool_execution", "echo");
  }
  void commit_items(uint32_t round, const char* type, std::optional<const char*> tool) {
    step(begin_);
    sqlite3_bind_int64(next_seq_, 1, conversation_);
    int64_t seq = sqlite3_step(next_seq_) == SQLITE_ROW ? sqlite3_column_int64(next_seq_, 0) + 1 : 1;
    sqlite3_reset(next_seq_);
    insert(seq, round, type, tool);
    sqlite3_bind_int64(count_, 1, conversation_);
    sqlite3_bind_int64(count_, 2, 1);
    step(count_);
    sqlite3_bind_int64(read_count_, 1, conversation_);
    if (sqlite3_step(read_count_) != SQLITE_ROW) throw std::runtime_error("no conversation");
    sqlite3_reset(read_count_);
    step(commit_);
  }
  void insert(int64_t seq, uint32_t round, const char* type, std::optional<const char*> tool) {
    std::string id = std::string(type) + "_" + std::to_string(++ids_);
    sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 2, conversation_);
    sqlite3_bind_text(insert_, 3, type, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, seq);
    sqlite3_bind_int64(insert_, 5, round);
    if (tool) {
      sqlite3_bind_null(insert_, 6);
      sqlite3_bind_text(insert_, 7, *tool, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 8, "call_1", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 9, "0b9d2c4e-3f1a-4c8e-9a7b-2d5e6f7a8b9c", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 10, R"({"text":"x"})", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 11, R"({"content":[]})", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 12, 0);
    } else {
      sqlite3_bind_text(insert_, 6, "working", -1, SQLITE_STATIC);
      for (int i = 7; i <= 12; ++i) sqlite3_bind_null(insert_, i);
    }
    step(insert_);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr));
    return s;
  }
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "exec failed";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  void check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *next_seq_ = nullptr, *insert_ = nullptr, *count_ = nullptr, *read_count_ = nullptr,
               *begin_ = nullptr, *commit_ = nullptr;
  int64_t conversation_ = 0;
  int64_t ids_ = 0;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_InteractionRoundBesideCommitFloor(benchmark::State& state) {
  EngineBench bench;
  auto db_path = db::get_database_path();
  if (!db_path) throw std::runtime_error(db_path.error());
  // The same folder, so the same disk and file system.
  CommitFloor floor((db_path->parent_path() / "commit-floor.db").string());
  bench.run_once();  // warm-up of both
  floor.run_once();
  std::vector<double> program_us, floor_us, ratios, program_cpu, floor_cpu;
  std::string load_before = quillora::bench::load_text();
  bool program_first = true;
  for (auto _ : state) {
    // Interleaved, alternating which goes first, so both see the same moments of the machine.
    double p = 0, f = 0, pc = 0, fc = 0;
    for (int side = 0; side < 2; ++side) {
      auto start = std::chrono::steady_clock::now();
      // The program works on its runtime's threads; the floor on this one, which keeps the
      // program's events still on their way out of the floor's figure.
      if ((side == 0) == program_first) {
        double cpu = cpu_us() - bench.analytics.cpu_us();
        bench.run_once();
        p = elapsed_us(start) / kRoundsPerRun;
        pc = (cpu_us() - bench.analytics.cpu_us() - cpu) / kRoundsPerRun;
      } else {
        double cpu = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        floor.run_once();
        f = elapsed_us(start) / kRoundsPerRun;
        fc = (cpu_us(CLOCK_THREAD_CPUTIME_ID) - cpu) / kRoundsPerRun;
      }
    }
    program_first = !program_first;
    program_us.push_back(p);
    floor_us.push_back(f);
    ratios.push_back(p / f);
    program_cpu.push_back(pc);
    floor_cpu.push_back(fc);
  }
  auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  state.counters["program_us_per_round"] = median_of(program_us);
  state.counters["floor_us_per_round"] = median_of(floor_us);
  state.counters["ratio_min"] = *rmin;
  state.counters["ratio_median"] = median_of(ratios);
  state.counters["ratio_max"] = *rmax;
  // What each side stored, run for run: the same rows in the same number of transactions.
  const double runs = static_cast<double>(ratios.size() + 1);
  auto rows = [](const std::string& path, int64_t conversation, const char* type) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM chat_message_items WHERE conversation_id = ?1 AND item_type = ?2", -1,
                       &st, nullptr);
    sqlite3_bind_int64(st, 1, conversation);
    sqlite3_bind_text(st, 2, type, -1, SQLITE_STATIC);
    double n = sqlite3_step(st) == SQLITE_ROW ? static_cast<double>(sqlite3_column_int64(st, 0)) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  };
  std::string floor_path = (db_path->parent_path() / "commit-floor.db").string();
  std::printf("interaction round / commit floor, %zu interleaved pairs of one turn of %u rounds each (load before %s, "
              "after %s):\n"
              "  ratio min %.2f, median %.2f, max %.2f; program %.0f us, floor %.0f us per round (medians)\n"
              "  CPU time per round: program %.0f us (every thread of the process but the analytics service's),"
              " floor %.0f us (its thread) (medians)\n"
              "  stored per turn: program %.1f answers and %.1f tool items, floor %.1f answers and %.1f tool items;"
              " one transaction per round on both sides; the program's %.1f analytics events reached the service"
              " over %ld connections\n",
              ratios.size(), kRoundsPerRun, load_before.c_str(), quillora::bench::load_text().c_str(), *rmin, median_of(ratios), *rmax,
              median_of(program_us), median_of(floor_us), median_of(program_cpu), median_of(floor_cpu), rows(db_path->string(), bench.conversation, "assistant") / runs,
              rows(db_path->string(), bench.conversation, "tool_execution") / runs,
              rows(floor_path, floor.conversation(), "assistant") / runs,
              rows(floor_path, floor.conversation(), "tool_execution") / runs,
              static_cast<double>(bench.analytics.seen().first) / runs, bench.analytics.seen().second);
  state.SetLabel("one instant tool call per round, beside the same durable commits");
}
BENCHMARK(BM_InteractionRoundBesideCommitFloor)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InteractionMemory(benchmark::State& state) {
  for (auto _ : state) {
    EngineBench bench;
    long after_100 = 0;
    for (uint32_t rounds = 0; rounds < 1000; rounds += kRoundsPerRun) {
      bench.run_once();
      if (rounds + kRoundsPerRun == 100) after_100 = resident_kb();
    }
    long after_1000 = resident_kb();
    state.counters["rss_kb_after_100_rounds"] = static_cast<double>(after_100);
    state.counters["rss_kb_after_1000_rounds"] = static_cast<double>(after_1000);
    state.counters["rss_growth_kb"] = static_cast<double>(after_1000 - after_100);
  }
  state.SetLabel("1,000 rounds in one conversation");
}
BENCHMARK(BM_InteractionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
