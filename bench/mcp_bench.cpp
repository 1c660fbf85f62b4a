// Our MCP client against the official TypeScript client, both on the fixture server over stdio in
// one run: connect (start, handshake, listings), sequential echo calls (calls/s, p50, p99) and
// 1,000 parallel echo calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "mcp/client.hpp"
#include "mcp/mcp_support.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
namespace qt = quillora::testing;

namespace {

constexpr int kParallel = 1000;
constexpr int kSequential = 2000;

struct BenchEnv {
  qt::TempHome home;
  BenchEnv() { qt::use_built_node_runtime(); }
};
BenchEnv& env() {
  static BenchEnv e;
  return e;
}

Json echo_args() { return Json{{"text", "benchmark"}}; }

void report_latencies(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto pick = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  state.counters["p50_us"] = pick(0.5);
  state.counters["p99_us"] = pick(0.99);
}

void BM_OurConnect(benchmark::State& state) {
  env();
  for (auto _ : state) {
    mcp::MCPClient c(qt::fixture_config());
    if (auto r = qt::run_task(c.connect()); !r) throw std::runtime_error(r.error());
    state.PauseTiming();
    qt::run_task(c.disconnect());
    state.ResumeTiming();
  }
  state.SetLabel("start + handshake + health check + three listings");
}
BENCHMARK(BM_OurConnect)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

mcp::MCPClient& connected_client() {
  env();
  static mcp::MCPClient* c = [] {
    auto* client = new mcp::MCPClient(qt::fixture_config());
    if (auto r = qt::run_task(client->connect()); !r) throw std::runtime_error(r.error());
    for (int i = 0; i < 100; ++i) (void)qt::run_task(client->call_tool("echo", echo_args()));  // warm-up
    return client;
  }();
  return *c;
}

void BM_OurSequentialEcho(benchmark::State& state) {
  auto& c = connected_client();
  std::vector<double> us;
  us.reserve(kSequential);
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto r = qt::run_task(c.call_tool("echo", echo_args()));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    if (!r) throw std::runtime_error(r.error());
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  report_latencies(state, us);
}
BENCHMARK(BM_OurSequentialEcho)->Iterations(kSequential)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same calls awaited one after the other inside one task, as the official client's script
// awaits them in its event loop: no hand-over from the benchmark thread per call.
void BM_OurSequentialEchoInOneTask(benchmark::State& state) {
  auto& c = connected_client();
  std::vector<double> us;
  us.reserve(kSequential);
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    us = qt::run_task([&c]() -> Task<std::vector<double>> {
      std::vector<double> out;
      out.reserve(kSequential);
      for (int i = 0; i < kSequential; ++i) {
        auto t = std::chrono::steady_clock::now();
        auto r = co_await c.call_tool("echo", echo_args());
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
        if (!r) throw std::runtime_error(r.error());
      }
      co_return out;
    }());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["calls_per_s"] = static_cast<double>(kSequential) * static_cast<double>(state.iterations()) / seconds;
  report_latencies(state, us);
}
BENCHMARK(BM_OurSequentialEchoInOneTask)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OurParallelEcho(benchmark::State& state) {
  auto& c = connected_client();
  for (auto _ : state) {
    qt::run_task([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto left = std::make_shared<std::atomic<int>>(kParallel);
      auto failures = std::make_shared<std::atomic<int>>(0);
      auto done = std::make_shared<std::promise<void>>();
      for (int i = 0; i < kParallel; ++i)
        asio::co_spawn(ex, [&c, left, failures, done]() -> Task<void> {
          if (!co_await c.call_tool("echo", echo_args())) ++*failures;
          if (--*left == 0) done->set_value();
        }, asio::detached);
      co_await Runtime::global().offload([done] { done->get_future().wait(); });
      if (*failures) throw std::runtime_error("parallel calls failed");
    }());
  }
  state.SetLabel("1000 calls at once");
}
BENCHMARK(BM_OurParallelEcho)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The official client's figures, measured by its own script in the same run.
void BM_OfficialTypeScriptClient(benchmark::State& state) {
  env();
  for (auto _ : state) {
    auto out = process::run_capture({qt::node_runtime_dir() + "/bin/node", qt::peers_dir() + "/mcp_bench_client.mjs",
                                     qt::node_runtime_dir() + "/bin/node", qt::fixture_script(),
                                     std::to_string(kSequential), std::to_string(kParallel)},
                                    std::chrono::minutes(5));
    if (!out || out->exit_code != 0) throw std::runtime_error("official client run failed: " + (out ? out->err : out.error()));
    auto figures = parse_json(out->out);
    if (!figures) throw std::runtime_error("official client output: " + out->out);
    for (const char* k : {"connect_ms", "calls_per_s", "p50_us", "p99_us", "parallel_ms"})
      state.counters[k] = (*figures)[k].get<double>();
  }
}
BENCHMARK(BM_OfficialTypeScriptClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
