// The tool round's own cost and wake-ups: rounds of execute_tools_parallel on the program's runtime
// with stand-in tools, beside the floor measured in the same run and interleaved with it: the same
// calls awaited one after another by one coroutine, with the same records, the same start and
// completion events and the same analytics events. A stand-in call ends either at once, on the
// round's own thread (a tool that fails early or answers at once), or from another thread (as an
// answer read by a transport's thread is handed over).
//
// Printed per shape: the ratio round / floor per run (min / median / max), the medians of the
// microseconds per round and of the voluntary context switches of the whole process per round
// (every thread woken for nothing goes back to sleep: one voluntary switch at least).
//
//   QT_ROUND_BENCH_RUNS (default 21), QT_ROUND_BENCH_ROUNDS (rounds per run, default 100)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interaction/tool_round.hpp"
#include "interaction/turn_record.hpp"
#include "mcp/mcp_support.hpp"
#include "runtime/set_once.hpp"
#include "runtime/time_text.hpp"
#include "support/ratios.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using namespace quillora::interaction;
namespace qt = quillora::testing;

namespace {

class SilentSink : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Set before anything logs: the analytics events meet no service, and their lines are not the figure.
const bool kQuiet = [] {
  setenv("QUILLORA_LOG", "error", 1);
  setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1", 1);
  return true;
}();

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

double voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw);
}

// A thread that answers calls as a transport's reader does: each call waits for it, and it hands
// the answer over from its own thread.
class Answerer {
 public:
  Answerer() : thread_([this] { run(); }) {}
  ~Answerer() {
    {
      std::lock_guard l(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Task<void> answer() {
    auto once = std::make_shared<SetOnce<int>>();
    {
      std::lock_guard l(mutex_);
      waiting_.push_back(once);
    }
    wake_.notify_one();
    (void)co_await once->wait();
  }

 private:
  void run() {
    std::unique_lock l(mutex_);
    for (;;) {
      wake_.wait(l, [this] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      auto once = std::move(waiting_.front());
      waiting_.pop_front();
      l.unlock();
      once->set(1);
      l.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<SetOnce<int>>> waiting_;
  bool stop_ = false;
  std::thread thread_;
};

Answerer& answerer() {
  static auto* a = new Answerer();  // one for the whole run
  return *a;
}

ToolCallOutcome outcome(std::string name, std::string use_id, std::string exec_id, size_t index) {
  return {std::move(exec_id), std::move(use_id), std::move(name), std::nullopt, Json{{"content", Json::array()}},
          index, true, 0};
}

Task<ToolCallOutcome> at_once(std::string name, std::string use_id, std::string, std::string exec_id, Json,
                              std::shared_ptr<mcp::MCPRegistry>, size_t index, std::optional<CancellationToken>) {
  co_return outcome(std::move(name), std::move(use_id), std::move(exec_id), index);
}

Task<ToolCallOutcome> from_another_thread(std::string name, std::string use_id, std::string, std::string exec_id, Json,
                                          std::shared_ptr<mcp::MCPRegistry>, size_t index,
                                          std::optional<CancellationToken>) {
  co_await answerer().answer();
  co_return outcome(std::move(name), std::move(use_id), std::move(exec_id), index);
}

std::vector<models::ToolCall> calls(size_t n) {
  std::vector<models::ToolCall> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"call_" + std::to_string(i), "echo", Json{{"text", "x"}}});
  return out;
}

Task<void> program_rounds(int rounds, size_t tools, TurnRecord& record, ToolRunner run) {
  for (int i = 0; i < rounds; ++i) {
    auto r = co_await execute_tools_parallel(calls(tools), "bench-desk", nullptr, record, CancellationToken{}, run);
    if (!r || r->size() != tools) throw std::runtime_error("round failed");
  }
}

// The floor: the same calls, records and events, each call awaited in turn.
Task<void> floor_rounds(int rounds, size_t tools, TurnRecord& record, ToolRunner run) {
  for (int i = 0; i < rounds; ++i) {
    auto records = models::tool_calls_to_results(calls(tools));
    for (const auto& r : records) record.tool_started(r);
    for (size_t k = 0; k < records.size(); ++k) {
      auto& r = records[k];
      auto out = co_await run(r.tool_name, r.tool_use_id, "bench-desk", r.id, r.parameters, nullptr, k, std::nullopt);
      models::stamp_tool_completion(r, out.success, out.result, out.error);
      record.tool_completed({record.conversation_id(), out.execution_id, out.tool_use_id, out.tool_name, out.success,
                             r.result, r.error, out.execution_time_ms, timetext::unix_millis_unsigned()},
                            true);
    }
  }
}

void BM_ToolRoundBesideAwaitingInTurn(benchmark::State& state) {
  qt::TestApp app;
  app.app->set_events(std::make_shared<SilentSink>());
  TurnRecord record(app.app, 1);
  const int runs = std::max(3, env_int("QT_ROUND_BENCH_RUNS", 21));
  const int rounds = std::max(10, env_int("QT_ROUND_BENCH_ROUNDS", 100));
  struct Shape {
    const char* name;
    size_t tools;
    ToolRunner run;
  };
  const std::vector<Shape> shapes = {{"1 call ending at once", 1, at_once},
                                     {"4 calls ending at once", 4, at_once},
                                     {"1 call ending on another thread", 1, from_another_thread},
                                     {"4 calls ending on another thread", 4, from_another_thread}};
  for (auto _ : state) {
    std::printf("\ntool round / the same calls awaited in turn, %d interleaved runs of %d rounds (load before %s)\n",
                runs, rounds, quillora::bench::load_text().c_str());
    for (const auto& shape : shapes) {
      qt::run_task(program_rounds(rounds, shape.tools, record, shape.run));  // warm-up of both
      qt::run_task(floor_rounds(rounds, shape.tools, record, shape.run));
      std::vector<double> program_us, floor_us, program_sw, floor_sw;
      for (int run = 0; run < runs; ++run) {
        for (int side = 0; side < 2; ++side) {
          const bool program = (side == 0) == (run % 2 == 0);
          const double sw = voluntary_switches();
          const auto start = std::chrono::steady_clock::now();
          qt::run_task(program ? program_rounds(rounds, shape.tools, record, shape.run)
                               : floor_rounds(rounds, shape.tools, record, shape.run));
          const double us =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
          (program ? program_us : floor_us).push_back(us);
          (program ? program_sw : floor_sw).push_back((voluntary_switches() - sw) / rounds);
        }
      }
      std::vector<double> ratios;
      for (size_t i = 0; i < program_us.size(); ++i) ratios.push_back(program_us[i] / floor_us[i]);
      auto r = quillora::bench::spread(ratios);
      std::printf("  %-34s ratio min %.2f, median %.2f, max %.2f; round %.1f us, floor %.1f us; voluntary switches "
                  "per round: round %.1f, floor %.1f (medians)\n",
                  shape.name, r.min, r.median, r.max, quillora::bench::spread(program_us).median,
                  quillora::bench::spread(floor_us).median, quillora::bench::spread(program_sw).median,
                  quillora::bench::spread(floor_sw).median);
      std::fflush(stdout);
      state.counters[std::string(shape.name) + " ratio"] = r.median;
    }
    std::printf("  (load after %s)\n\n", quillora::bench::load_text().c_str());
  }
}
BENCHMARK(BM_ToolRoundBesideAwaitingInTurn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
