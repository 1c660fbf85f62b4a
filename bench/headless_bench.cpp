// A long conversation read again and again through the headless bridge: `quillora-tallisen
// --headless` with a conversation of 100,000 stored items, asked for it (load_chat_message_items)
// call after call, as a script or a test harness does. Per call: the time from the request line
// written to the whole answer line read, the page faults the program took for it, and its
// resident memory after it; at the end, its resident memory once it has been idle 12 seconds.
//
// Beside it, call by call interleaved (alternating which goes first), after one uncounted call each
// whose answers must be the same text, the floor: a process of its
// own with one SQLite connection kept open that reads the same rows of the same database with the
// same query and writes the same answer line (the same keys, the same escaping, through a pipe of the
// same size), and nothing else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/json_writer.hpp"
#include "support/desktop_harness.hpp"
#include "support/process_tree.hpp"
#include "support/ratios.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 100'000;

// A child process spoken to in lines: requests on its standard input, answers on its output.
class LineChild {
 public:
  // Runs `argv` with `env` added; standard error goes to `log`. With `floor_db`, the child runs
  // the floor on that database instead of executing anything.
  LineChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log,
            const std::optional<fs::path>& floor_db = std::nullopt);
  ~LineChild() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The size of the pipe its answers come through.
  int pipe_bytes() const { return fcntl(out_, F_GETPIPE_SZ); }
  bool set_pipe_bytes(int bytes) { return fcntl(out_, F_SETPIPE_SZ, bytes) >= bytes; }
  bool send(const std::string& line) {
    std::string l = line + "\n";
    for (size_t at = 0; at < l.size();) {
      ssize_t n = ::write(in_, l.data() + at, l.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The next output line, without its line break; nothing at end of output.
  // The reader's own work is kept small (no zeroed room, no copy of a line that ends what was
  // read), since it counts in both sides' times alike.
  std::optional<std::string> line() {
    for (size_t scanned = 0;;) {
      if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
        std::string l;
        if (nl + 1 == buffer_.size()) {
          l.swap(buffer_);
          l.pop_back();
        } else {
          l = buffer_.substr(0, nl);
          buffer_.erase(0, nl + 1);
        }
        return l;
      }
      scanned = buffer_.size();
      const size_t old = buffer_.size();
      ssize_t n = 0;
      buffer_.resize_and_overwrite(old + (1 << 20), [&](char* p, size_t) {
        n = ::read(out_, p + old, 1 << 20);
        return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
      if (n <= 0) return std::nullopt;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// The floor: the same query on one kept connection opened as the program opens its connections
// (without SQLite's own locking, each used by one thread at a time), each row written as the
// program writes an item (each key with the punctuation before it written once, strings escaped
// as the program escapes them), straight to the pipe.
int run_floor(const fs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db,
                         "SELECT item_id, conversation_id, item_type, sequence, round_number, content, thoughts, "
                         "tool_name, tool_use_id, execution_id, parameters, result, error, execution_time_ms, level, "
                         "file_resource_ids, created_at FROM chat_message_items WHERE conversation_id = ?1 "
                         "ORDER BY sequence ASC, id ASC",
                         -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    return 1;
  static constexpr std::string_view kKeys[] = {
      "{\"item_id\":",      ",\"conversation_id\":", ",\"item_type\":",         ",\"sequence\":",
      ",\"round_number\":", ",\"content\":",         ",\"thoughts\":",          ",\"tool_name\":",
      ",\"tool_use_id\":",  ",\"execution_id\":",    ",\"parameters\":",        ",\"result\":",
      ",\"error\":",        ",\"execution_time_ms\":", ",\"level\":",           ",\"file_resource_ids\":",
      ",\"created_at\":"};
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = quillora::Json::parse(line);
    sqlite3_bind_int64(st, 1, request["args"]["conversationId"].get<int64_t>());
    quillora::JsonWriter w([](const char* p, size_t n) { (void)!::write(1, p, n); });
    w.raw("{\"id\":");
    w.integer(request["id"].get<int64_t>());
    w.raw(",\"ok\":[");
    for (bool first = true; sqlite3_step(st) == SQLITE_ROW; first = false) {
      if (!first) w.raw(",");
      for (int c = 0; c < 17; ++c) {
        w.raw(kKeys[c]);
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: w.null(); break;
          case SQLITE_INTEGER: w.integer(sqlite3_column_int64(st, c)); break;
          default:
            w.string({reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                      static_cast<size_t>(sqlite3_column_bytes(st, c))});
        }
      }
      w.raw("}");
    }
    sqlite3_reset(st);
    w.raw("]}\n");
    w.flush();
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}

LineChild::LineChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const fs::path& log, const std::optional<fs::path>& floor_db) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(err, 2);
    if (floor_db) _exit(run_floor(*floor_db));
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

// Minor and major page faults of a process so far (fields 10 and 12 of its stat line).
long faults(pid_t pid) {
  std::string text = quillora::bench::proc_text("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  long minor = 0, major = 0;
  for (int i = 3; i <= 12 && rest >> field; ++i) {
    if (i == 10) minor = std::atol(field.c_str());
    if (i == 12) major = std::atol(field.c_str());
  }
  return minor + major;
}

// A field of the process's status in MiB: its resident memory ("VmRSS:"), its peak ("VmHWM:").
double status_mib(pid_t pid, const std::string& field = "VmRSS:") {
  std::string text = quillora::bench::proc_text("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find(field);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + field.size()) / 1024.0;
}

// Sends one call and reads its answer line: the milliseconds, or a negative number when the answer
// is not the list. With `answer`, the answer after its id is kept there.
double timed_call(LineChild& child, int64_t id, int64_t conversation, size_t* bytes, std::string* answer = nullptr) {
  auto start = Clock::now();
  if (!child.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"load_chat_message_items\",\"args\":{\"conversationId\":" +
                  std::to_string(conversation) + "}}"))
    return -1;
  for (;;) {
    auto l = child.line();
    if (!l) return -1;
    if (l->starts_with("{\"event\"")) continue;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":[";
    if (!l->starts_with(head) || !l->ends_with("]}")) return -1;
    *bytes = l->size();
    if (answer) *answer = l->substr(head.size() - 1);
    return ms;
  }
}

void BM_HeadlessLongConversationRepeated(benchmark::State& state) {
  quillora::testing::TempHome home;
  auto env = home.env();
  quillora::testing::e2e::point_services_at_nothing(env);
  env["QUILLORA_LOG_STYLE"] = "never";
  LineChild program({QT_EXECUTABLE, "--headless"}, env, home.root() / "program.log");
  auto call = [&](const std::string& line) -> std::string {
    static int64_t next = 1'000'000;
    int64_t id = ++next;
    program.send("{\"id\":" + std::to_string(id) + "," + line.substr(1));
    for (;;) {
      auto l = program.line();
      if (!l) return "";
      if (l->starts_with("{\"id\":" + std::to_string(id) + ",")) return *l;
    }
  };
  call(R"({"cmd":"create_onboarding_user","args":{"name":"Bench","email":"bench@example.com"}})");
  auto desk = quillora::Json::parse(call(R"({"cmd":"create_desk","args":{"name":"Archive","category":"general"}})"));
  if (!desk.contains("ok")) return state.SkipWithError(("no desk: " + desk.dump()).c_str());
  auto conv = quillora::Json::parse(call(R"({"cmd":"create_conversation_for_desk","args":{"deskId":)" +
                                         desk["ok"]["id"].dump() + "}}"));
  if (!conv.contains("ok")) return state.SkipWithError(("no conversation: " + conv.dump()).c_str());
  int64_t conversation = conv["ok"]["id"].get<int64_t>();
  std::string error;
  if (!quillora::testing::e2e::seed_conversation_items(home.db_path(), conversation, kItems, &error))
    return state.SkipWithError(error.c_str());
  LineChild floor({}, {}, home.root() / "floor.log", home.db_path());

  // One call each before the measured ones, uncounted: both sides have read the rows once and
  // prepared their statement; their answers must be the same text, item for item.
  size_t bytes = 0, floor_bytes = 0;
  int64_t id = 0;
  {
    std::string program_answer, floor_answer;
    if (timed_call(program, ++id, conversation, &bytes, &program_answer) < 0 ||
        timed_call(floor, ++id, conversation, &floor_bytes, &floor_answer) < 0)
      return state.SkipWithError("an answer was not the whole list");
    size_t n = 0;
    for (size_t at = 0; (at = program_answer.find("{\"item_id\":", at)) != std::string::npos; ++at) ++n;
    if (n != kItems) return state.SkipWithError("the program's answer does not hold every item");
    if (program_answer != floor_answer) return state.SkipWithError("the floor's answer is not the program's");
  }
  // The floor's answers come through a pipe of the size the program's come through (the program
  // may have made its own larger).
  const int pipe_bytes = program.pipe_bytes();
  if (pipe_bytes > floor.pipe_bytes() && !floor.set_pipe_bytes(pipe_bytes))
    return state.SkipWithError("the floor's pipe cannot be made as large as the program's");

  std::string load_before = quillora::bench::load_text();
  double rss_start = status_mib(program.pid());
  std::vector<double> program_ms, floor_ms, ratios, program_faults, rss_after;
  bool program_first = true;
  for (auto _ : state) {
    double p = 0, f = 0;
    for (int side = 0; side < 2; ++side) {
      ++id;
      if ((side == 0) == program_first) {
        long before = faults(program.pid());
        p = timed_call(program, id, conversation, &bytes);
        program_faults.push_back(static_cast<double>(faults(program.pid()) - before));
        rss_after.push_back(status_mib(program.pid()));
      } else {
        f = timed_call(floor, id, conversation, &floor_bytes);
      }
    }
    if (p < 0 || f < 0) return state.SkipWithError("an answer was not the whole list");
    program_first = !program_first;
    program_ms.push_back(p);
    floor_ms.push_back(f);
    ratios.push_back(p / f);
    state.SetIterationTime(p / 1000.0);
  }
  // Long enough for memory kept through a run of large answers to have gone back.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  double rss_idle = status_mib(program.pid());
  auto pm = quillora::bench::spread(program_ms), fm = quillora::bench::spread(floor_ms),
       r = quillora::bench::spread(ratios), pf = quillora::bench::spread(program_faults),
       ra = quillora::bench::spread(rss_after);
  std::printf("%d items, answer %.1f MiB (floor's %.1f MiB), %zu calls each interleaved; pipes %d KiB and %d KiB;"
              " load before %s, after %s\n",
              kItems, bytes / 1048576.0, floor_bytes / 1048576.0, program_ms.size(), program.pipe_bytes() / 1024,
              floor.pipe_bytes() / 1024, load_before.c_str(), quillora::bench::load_text().c_str());
  std::printf("  program: call ms min %.0f median %.0f max %.0f; page faults a call min %.0f median %.0f max %.0f (",
              pm.min, pm.median, pm.max, pf.min, pf.median, pf.max);
  for (size_t i = 0; i < program_faults.size(); ++i) std::printf("%s%.0f", i ? " " : "", program_faults[i]);
  std::printf(" call by call)\n");
  std::printf("  floor:   call ms min %.0f median %.0f max %.0f\n", fm.min, fm.median, fm.max);
  std::printf("  program / floor, call by call: min %.2f median %.2f max %.2f\n", r.min, r.median, r.max);
  std::printf("  program resident memory: %.0f MiB before the calls, after each call min %.0f median %.0f max %.0f MiB,"
              " %.0f MiB once idle 12 s; peak %.0f MiB\n",
              rss_start, ra.min, ra.median, ra.max, rss_idle, status_mib(program.pid(), "VmHWM:"));
  std::fflush(stdout);
  state.counters["program_ms"] = pm.median;
  state.counters["floor_ms"] = fm.median;
  state.counters["ratio_median"] = r.median;
  state.counters["faults_per_call"] = pf.median;
  state.counters["rss_idle_MiB"] = rss_idle;
}
BENCHMARK(BM_HeadlessLongConversationRepeated)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
