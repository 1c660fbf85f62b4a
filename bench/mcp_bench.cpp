// Our MCP client against its peers on server-everything's `echo` over stdio, in one run and
// interleaved round by round (the order rotates each round): the official TypeScript client (its
// own script, tests/peers/mcp_bench_client.mjs) and a raw JSON-RPC client (blocking writes and
// reads on the pipes, no framework: the floor). Per round: connect (start, handshake, listings),
// sequential calls (calls/s, p50, p99) and 1,000 calls at once; then resident memory over 10,000
// calls for our client and the TypeScript one. Printed: min/median/max of each figure and of the
// per-round ratios, beside the goals.
//
//   QT_MCP_BENCH_ROUNDS (default 5), QT_MCP_BENCH_SEQUENTIAL (default 2000)
//   QT_MCP_BENCH_ONLY=ours (or raw)   only that client's figures, for profiling it alone
//   QT_MCP_BENCH_ONLY=connect         only the connect figure of the three clients, interleaved,
//                                     QT_MCP_BENCH_ROUNDS times (default 5) each, and beside them
//                                     the TypeScript client whose server gets only the few
//                                     variables its transport passes on by itself
//
// Every client hands its server this process's whole environment, as the program does (the
// TypeScript client is told to): what the server inherits weighs on its start.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/mcp_support.hpp"
#include "runtime/set_once.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
namespace qt = quillora::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Puts three clients through the same phases and reduces their figures to spreads and ratios.
// BM_McpAgainstPeers picks a mode from the environment; in the full one it rotates ours, ts and
// raw, and each appends one Figures per round to its own vector. Ratios divide entries at the same
// index, so every round must add exactly one entry to each vector. ours and raw run in this
// process and share Usage and latency_figures, while ts starts a script and reads its figures from
// JSON. A failed call or connection throws instead of leaving a gap in the figures.
constexpr int kParallel = 1000;
// Both counts are also spelled out in printed labels and counter names, such as "1,000 parallel
// calls ms" and "rss_growth_kb_over_10000_calls", so change them together.
constexpr int kMemoryCalls = 10000;

// The fallback serves only an unset variable. Text that does not begin with a number gives 0,
// which the callers raise to their minimum: "abc" means 1 round, or 100 sequential calls.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

std::string node() { return qt::node_runtime_dir() + "/bin/node"; }
std::string everything() { return qt::peer_package_main("server-everything"); }
// Our client and the raw one send this value, and the script gets it as text, so all three echo
// the same message.
const Json kEchoArgs = Json{{"message", "benchmark"}};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The second field of statm counts resident pages, hence the scaling: with 4096-byte pages, 25,000
// pages are 100,000 KiB. An unreadable file gives 0.
long resident_kb() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ts fills this by position, so the order of the first five fields matters.
struct Figures {
  double connect_ms = 0, calls_per_s = 0, p50_us = 0, p99_us = 0, parallel_ms = 0;
  double switches_per_call = 0, cpu_us_per_call = 0;  // of this process, over the sequential calls
};

// Running totals of the whole process, all its threads included but not the server, which is a
// child. Only the difference between two readings means anything.
struct Usage {
  double switches, cpu_us;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), us(u.ru_utime) + us(u.ru_stime)};
  }
};

// Takes the samples by value because it sorts them; there must be at least one. `seconds` is the
// wall time of the whole run, so the rate also includes the little time between calls.
void latency_figures(std::vector<double> us, double seconds, Figures& f) {
  std::sort(us.begin(), us.end());
  // With 2000 samples p50 reads index 1000 and p99 index 1980; the min keeps a q close to 1 inside
  // the vector.
  auto pick = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  f.calls_per_s = static_cast<double>(us.size()) / seconds;
  f.p50_us = pick(0.5);
  f.p99_us = pick(0.99);
}

// --- our client ---

mcp::MCPServerConfig everything_config() { return qt::node_config("everything", {everything(), "stdio"}); }

// Each call is awaited before the next starts, so one is in flight at a time. The client is held
// by reference and must outlive the task.
Task<std::vector<double>> sequential_calls(mcp::MCPClient& c, int n) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    auto r = co_await c.call_tool("echo", kEchoArgs);
    // The sample is taken before the result is tested, so error handling stays out of it.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (!r) throw std::runtime_error(r.error().text);
  }
  co_return us;
}

// Spawns n coroutines of one call each on the caller's executor and sleeps until the last to
// finish fires `done`. n must be above 0, or nothing would fire it. The counters are shared
// because the detached coroutines can still hold them when this one resumes, and atomic because
// the executor may run on several threads. `c` can be a plain reference, since the wait ends only
// after every call has.
Task<void> parallel_calls(mcp::MCPClient& c, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<int>>(n);
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<OnceSignal>();
  for (int i = 0; i < n; ++i)
    asio::co_spawn(
        ex,
        [&c, left, failures, done]() -> Task<void> {
          // The failure has to be counted before `left` falls, because the waiter reads `failures`
          // as soon as `done` fires.
          if (!co_await c.call_tool("echo", kEchoArgs)) ++*failures;
          if (--*left == 0) done->fire();
        },
        asio::detached);
  co_await done->wait();
  if (*failures) throw std::runtime_error("parallel calls failed");
}

double ours_connect(mcp::MCPClient& c) {
  auto t = Clock::now();
  if (auto r = qt::run_task(c.connect()); !r) throw std::runtime_error(r.error());
  return ms_since(t);
}

// One client goes through all phases in turn. The 100 calls before the clock starts keep
// first-call costs out of the sequential figures, and the disconnect comes after the last reading,
// so it is not timed.
Figures ours(int sequential) {
  Figures f;
  mcp::MCPClient c(everything_config());
  f.connect_ms = ours_connect(c);
  (void)qt::run_task(sequential_calls(c, 100));  // warm-up
  auto t = Clock::now();
  auto before = Usage::now();
  auto us = qt::run_task(sequential_calls(c, sequential));
  auto after = Usage::now();
  latency_figures(std::move(us), ms_since(t) / 1000, f);
  f.switches_per_call = (after.switches - before.switches) / sequential;
  f.cpu_us_per_call = (after.cpu_us - before.cpu_us) / sequential;
  t = Clock::now();
  qt::run_task(parallel_calls(c, kParallel));
  f.parallel_ms = ms_since(t);
  qt::run_task(c.disconnect());
  return f;
}

// --- the official TypeScript client ---

Json typescript(const std::vector<std::string>& mode) {
  // The script receives the mode and its numbers first, then the tool, its arguments as JSON text,
  // and the server's command line: for a round, `round 2000 1000 echo {...}` and then node, the
  // server's path and `stdio`.
  std::vector<std::string> argv{node(), qt::peers_dir() + "/mcp_bench_client.mjs"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  for (const auto& a : {std::string("echo"), dump_json(kEchoArgs), node(), everything(), std::string("stdio")})
    argv.push_back(a);
  auto out = process::run_capture(argv, std::chrono::minutes(5));
  // Two failures end here: the script could not be run, where the error is in `out.error()`, or it
  // ran and exited with a nonzero code, where its standard error is quoted.
  if (!out || out->exit_code != 0) throw std::runtime_error("TypeScript client failed: " + (out ? out->err : out.error()));
  auto figures = parse_json(out->out);
  if (!figures) throw std::runtime_error("TypeScript client output: " + out->out);
  return *figures;
}

double ts_connect(bool default_env = false) {
  return typescript({default_env ? "connect-default-env" : "connect"})["connect_ms"].get<double>();
}

Figures ts(int sequential) {
  Json j = typescript({"round", std::to_string(sequential), std::to_string(kParallel)});
  // Positional, in the order Figures declares its fields. The context switches and CPU time stay
  // 0, since Usage cannot see into the script's process.
  return {j["connect_ms"].get<double>(), j["calls_per_s"].get<double>(), j["p50_us"].get<double>(),
          j["p99_us"].get<double>(), j["parallel_ms"].get<double>()};
}

// --- the raw JSON-RPC client: blocking pipes, one line a message ---

class RawClient {
 public:
  // Takes over the three pipe ends from the child, so this class closes them itself. A failed
  // spawn throws before the thread exists, leaving nothing to join.
  RawClient() {
    process::Command c{node(), {everything(), "stdio"}, {}, std::nullopt};
    auto child = process::ChildProcess::spawn(c);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    // send and answer treat a result of 0 or less as failure, so the pipes must block: a
    // non-blocking one would return -1 whenever it was merely full or empty.
    for (int fd : {in_, out_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Reads the server's standard error and throws it away, so that the server cannot stall on a
    // full pipe.
    drain_ = std::thread([fd = child_->take_stderr()] {
      char buf[4096];
      // The flags of this pipe are left as they came, so poll does the waiting; the loop ends when
      // read reports the end of the pipe or an error.
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, -1) > 0 && read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
  }
  // The order matters: closing the server's input tells it to finish, terminate ends it, and only
  // then does the drain thread see the end of standard error. Joining earlier could wait forever.
  ~RawClient() {
    close(in_);
    child_->terminate(std::chrono::milliseconds(500));
    close(out_);
    drain_.join();
  }
  void send(const Json& m) {
    std::string line = dump_json(m) + "\n";
    // write may accept only part of the line: if it takes 60 of 100 bytes, the next pass goes on
    // from offset 60.
    for (size_t off = 0; off < line.size();) {
      ssize_t w = write(in_, line.data() + off, line.size() - off);
      if (w <= 0) throw std::runtime_error("raw write failed");
      off += static_cast<size_t>(w);
    }
  }
  // Sends without waiting and returns the id used, starting from 0. Null params leave the key out
  // of the message.
  int64_t request(const std::string& method, Json params) {
    Json m{{"jsonrpc", "2.0"}, {"id", next_}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    send(m);
    return next_++;
  }
  // The next answer (messages from the server that carry a method are skipped).
  Json answer() {
    // Returns answers in the order they arrive, without matching ids, so a caller with several
    // requests open cannot tell from the order which one is answered.
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n', scanned_)) == std::string::npos) {
        // Remembers what has been searched, so a long line arriving in pieces is not scanned from
        // its start again: after 65,536 bytes without a newline the next search begins at offset
        // 65,536.
        scanned_ = buffer_.size();
        char chunk[65536];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("raw read failed");
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      // Parsed before the erase, because the view points into buffer_.
      auto m = parse_json(std::string_view(buffer_).substr(0, nl));
      buffer_.erase(0, nl + 1);
      // What is left may already hold whole lines from the same read, so the search starts over at
      // the front.
      scanned_ = 0;
      if (!m) throw std::runtime_error("raw: unreadable answer");
      if (!m->contains("method")) return std::move(*m);
    }
  }
  // Takes the next answer as its own, which holds only while no other request is open.
  Json call(const std::string& method, Json params = nullptr) {
    request(method, std::move(params));
    return answer();
  }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  int in_ = -1, out_ = -1;
  std::thread drain_;
  std::string buffer_;
  // The length of the front part of buffer_ known to hold no newline.
  size_t scanned_ = 0;
  int64_t next_ = 0;
};

// Starts the server, the handshake and the three listings, one after another.
double raw_connect(std::unique_ptr<RawClient>& c) {
  // Started before the client is made, so launching the server process counts as part of the
  // connect time.
  auto t = Clock::now();
  c = std::make_unique<RawClient>();
  c->call("initialize", Json{{"protocolVersion", "2025-03-26"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "raw"}, {"version", "1"}}}});
  // A notification carries no id and gets no answer, so it goes through send; call would wait for
  // one.
  c->send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  for (const char* m : {"tools/list", "resources/list", "prompts/list"}) c->call(m);
  return ms_since(t);
}

// Follows the same phases as `ours`, with the same 100 uncounted calls, so that the two can be
// compared.
Figures raw(int sequential) {
  Figures f;
  std::unique_ptr<RawClient> client;
  f.connect_ms = raw_connect(client);
  RawClient& c = *client;
  Json params{{"name", "echo"}, {"arguments", kEchoArgs}};
  for (int i = 0; i < 100; ++i) c.call("tools/call", params);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(sequential));
  auto t = Clock::now();
  auto before = Usage::now();
  for (int i = 0; i < sequential; ++i) {
    auto c0 = Clock::now();
    // A JSON-RPC error answer has `error` in place of `result`, and ends the run here.
    if (!c.call("tools/call", params).contains("result")) throw std::runtime_error("raw call failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
  }
  auto after = Usage::now();
  latency_figures(std::move(us), ms_since(t) / 1000, f);
  f.switches_per_call = (after.switches - before.switches) / sequential;
  f.cpu_us_per_call = (after.cpu_us - before.cpu_us) / sequential;
  t = Clock::now();
  // All requests are written before the first answer is read, and the answers are only counted, in
  // whatever order they come.
  for (int i = 0; i < kParallel; ++i) c.request("tools/call", params);
  for (int i = 0; i < kParallel; ++i) c.answer();
  f.parallel_ms = ms_since(t);
  return f;
}

// --- the report ---

struct Spread {
  double min, median, max;
};
// Needs at least one value. With an even count the median is the upper of the two middle values:
// index 2 of 4.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
std::string show(const Spread& s, int decimals = 1) {
  return fmt::format("{:.{}f} / {:.{}f} / {:.{}f}", s.min, decimals, s.median, decimals, s.max, decimals);
}

// Reads the first field, the one-minute average; 0 if the file cannot be read.
double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

void BM_McpAgainstPeers(benchmark::State& state) {
  qt::TempHome home;
  qt::use_built_node_runtime();
  (void)Runtime::global();  // the program's runtime is up before anything connects
  // At least one round, because spread reads the front of its vector; at least 100 calls, so the
  // percentiles and per-call divisions have samples to work on.
  const int rounds = std::max(1, env_int("QT_MCP_BENCH_ROUNDS", 5));
  const int sequential = std::max(100, env_int("QT_MCP_BENCH_SEQUENTIAL", 2000));
  // Tested before the other use of this variable, which would take "connect" for the raw client.
  if (const char* only = std::getenv("QT_MCP_BENCH_ONLY"); only && std::string(only) == "connect") {
    for (auto _ : state) {
      std::vector<double> o, t, r, d;
      const double load_before = load_average();
      for (int round = 0; round < rounds; ++round)
        for (int k = 0; k < 4; ++k) switch ((round + k) % 4) {
            case 0: {
              mcp::MCPClient c(everything_config());
              o.push_back(ours_connect(c));
              qt::run_task(c.disconnect());
              break;
            }
            case 1: t.push_back(ts_connect()); break;
            case 2: d.push_back(ts_connect(true)); break;
            // The client is destroyed at the end of this block, after its time was taken, so its
            // shutdown is not measured and its server is gone before the next start.
            default: {
              std::unique_ptr<RawClient> c;
              r.push_back(raw_connect(c));
            }
          }
      std::vector<double> to_ts, to_raw, to_default;
      for (size_t i = 0; i < o.size(); ++i) {
        to_ts.push_back(o[i] / t[i]);
        to_raw.push_back(o[i] / r[i]);
        to_default.push_back(o[i] / d[i]);
      }
      std::printf("\nconnect ms over %d rounds (load average %.1f before, %.1f after), min / median / max\n"
                  "ours %s, TypeScript client %s, raw JSON-RPC %s; ours / TS %s (goal <= 0.90), ours / raw %s\n"
                  "TypeScript client, its server given only its transport's default variables: %s; ours / it %s\n\n",
                  rounds, load_before, load_average(), show(spread(o)).c_str(), show(spread(t)).c_str(),
                  show(spread(r)).c_str(), show(spread(to_ts), 2).c_str(), show(spread(to_raw), 2).c_str(),
                  show(spread(d)).c_str(), show(spread(to_default), 2).c_str());
      state.counters["connect ms ours/TS median"] = spread(to_ts).median;
      state.counters["connect ms ours/raw median"] = spread(to_raw).median;
    }
    return;
  }
  if (const char* only = std::getenv("QT_MCP_BENCH_ONLY"); only) {
    // Any value other than "ours" gets the raw client here; the printed label is the variable's
    // own text.
    const bool mine = std::string(only) == "ours";
    for (auto _ : state)
      for (int round = 0; round < rounds; ++round) {
        auto f = mine ? ours(sequential) : raw(sequential);
        std::printf("%s: %.0f calls/s, p50 %.0f us, p99 %.0f us, 1,000 parallel %.1f ms, connect %.1f ms; "
                    "per sequential call %.1f context switches, %.0f us CPU\n",
                    only, f.calls_per_s, f.p50_us, f.p99_us, f.parallel_ms, f.connect_ms, f.switches_per_call,
                    f.cpu_us_per_call);
      }
    return;
  }
  for (auto _ : state) {
    std::vector<Figures> o, t, r;
    const double load_before = load_average();
    using Run = std::pair<std::vector<Figures>*, std::function<Figures()>>;
    // Each entry pairs a runner with the vector its result goes to. Both refer to locals of this
    // iteration, so `runs` must not outlive them.
    std::vector<Run> runs = {{&o, [&] { return ours(sequential); }},
                             {&t, [&] { return ts(sequential); }},
                             {&r, [&] { return raw(sequential); }}};
    for (int round = 0; round < rounds; ++round)
      for (int k = 0; k < 3; ++k) {
        // Round 0 runs ours, TypeScript, raw; round 1 starts with TypeScript, round 2 with raw.
        auto& [into, run] = runs[static_cast<size_t>((round + k) % 3)];
        into->push_back(run());
      }

    // Memory over 10,000 calls: ours in this process, the TypeScript client in its own.
    mcp::MCPClient c(everything_config());
    if (auto ok = qt::run_task(c.connect()); !ok) throw std::runtime_error(ok.error());
    (void)qt::run_task(sequential_calls(c, 100));
    // Read after 100 calls on this new client, so that what the first calls allocate does not
    // count as growth.
    long before_kb = resident_kb();
    (void)qt::run_task(sequential_calls(c, kMemoryCalls));
    long after_kb = resident_kb();
    qt::run_task(c.disconnect());
    Json ts_memory = typescript({"memory", std::to_string(kMemoryCalls)});
    const double load_after = load_average();

    struct Line {
      const char* name;
      // A pointer to member lets one loop below read any figure from the three vectors.
      double Figures::*field;
      bool higher_is_better;
      double goal_vs_ts;   // ours / TS must be at least (higher is better) or at most this; 0: none
      double goal_vs_raw;  // ours / raw must be at least this; 0: none
    };
    // Goals are held against ratios: 30,000 calls/s beside 15,000 for TypeScript is 2.0 and meets
    // 1.5, while beside 40,000 for raw it is 0.75 and misses 0.8.
    const std::vector<Line> lines = {
        {"sequential calls/s", &Figures::calls_per_s, true, 1.5, 0.8},
        {"p50 us", &Figures::p50_us, false, 0, 0},
        {"p99 us", &Figures::p99_us, false, 1.0, 0},
        {"1,000 parallel calls ms", &Figures::parallel_ms, false, 0.5, 0},
        {"connect ms", &Figures::connect_ms, false, 0.9, 0},
    };
    std::printf("\nMCP client on server-everything echo over stdio, %d rounds of %d sequential calls "
                "(load average %.1f before, %.1f after)\n",
                rounds, sequential, load_before, load_after);
    std::printf("%-26s %-30s %-30s %-30s %-26s %-26s\n", "figure (min / median / max)", "ours", "TypeScript client",
                "raw JSON-RPC", "ours / TS", "ours / raw");
    for (const auto& l : lines) {
      std::vector<double> vo, vt, vr, to_ts, to_raw;
      for (size_t i = 0; i < o.size(); ++i) {
        vo.push_back(o[i].*l.field);
        vt.push_back(t[i].*l.field);
        vr.push_back(r[i].*l.field);
        to_ts.push_back(o[i].*l.field / t[i].*l.field);
        to_raw.push_back(o[i].*l.field / r[i].*l.field);
      }
      // The median of the per-round ratios, not the ratio of the medians: ours 10, 20, 30 against
      // 20, 30, 10 gives 0.67, though both medians are 20.
      auto rt = spread(to_ts), rr = spread(to_raw);
      std::string goal;
      if (l.goal_vs_ts > 0)
        goal += fmt::format(" goal vs TS {}{:.2f}: {}", l.higher_is_better ? ">=" : "<=", l.goal_vs_ts,
                            (l.higher_is_better ? rt.median >= l.goal_vs_ts : rt.median <= l.goal_vs_ts) ? "met" : "not met");
      // Always a lower bound, whatever higher_is_better says, so this goal suits only figures
      // where more is better.
      if (l.goal_vs_raw > 0)
        goal += fmt::format(" goal vs raw >={:.2f}: {}", l.goal_vs_raw, rr.median >= l.goal_vs_raw ? "met" : "not met");
      std::printf("%-26s %-30s %-30s %-30s %-26s %-26s%s\n", l.name, show(spread(vo)).c_str(), show(spread(vt)).c_str(),
                  show(spread(vr)).c_str(), show(rt, 2).c_str(), show(rr, 2).c_str(), goal.c_str());
      state.counters[std::string(l.name) + " ours/TS median"] = rt.median;
      state.counters[std::string(l.name) + " ours/raw median"] = rr.median;
    }
    double ts_growth = ts_memory["rss_after_kb"].get<double>() - ts_memory["rss_before_kb"].get<double>();
    std::printf("resident memory over %d calls: ours %ld -> %ld KiB (%+ld KiB); TypeScript client %.0f -> %.0f KiB "
                "(%+.0f KiB)\n\n",
                kMemoryCalls, before_kb, after_kb, after_kb - before_kb, ts_memory["rss_before_kb"].get<double>(),
                ts_memory["rss_after_kb"].get<double>(), ts_growth);
    state.counters["rss_growth_kb_over_10000_calls"] = static_cast<double>(after_kb - before_kb);
    state.counters["ts_rss_growth_kb_over_10000_calls"] = ts_growth;
  }
}
// One iteration already runs every round and prints the report. Real time is used because much of
// the work happens in other processes and threads, which the main thread's CPU time would not
// show.
BENCHMARK(BM_McpAgainstPeers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
