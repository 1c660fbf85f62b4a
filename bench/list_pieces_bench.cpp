// The web process's scan of a long list answer before its first look (where each item ends, and so
// how many items the list has), on conversations of 10,000 and 100,000 items written as the program
// writes them, beside its floor run by run in the same process: one pass that reads every byte of
// the same text once (counting its quotes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "shell/bridge_protocol.hpp"
#include "shell/list_pieces.hpp"
#include "support/ratios.hpp"

using namespace quillora;

namespace {

// The answer of load_chat_message_items for `count` items shaped as the window tests seed them.
std::string items_answer(int count) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) {
    const bool user = i % 2 == 1;
    const std::string n = std::to_string(i);
    list.push_back({{"item_id", "seed_" + n},
                    {"conversation_id", 1},
                    {"item_type", user ? "user" : "assistant"},
                    {"sequence", i},
                    {"round_number", nullptr},
                    {"content", user ? "Question number " + n + ": how does this part work?"
                                     : "Answer **" + n + "**: it reads the list, then\n\n- sorts it\n- shows it\n\n" +
                                           "`inline code` and a [link](https://example.com/" + n + ")."},
                    {"thoughts", nullptr},
                    {"tool_name", nullptr},
                    {"tool_use_id", nullptr},
                    {"execution_id", nullptr},
                    {"parameters", nullptr},
                    {"result", nullptr},
                    {"error", nullptr},
                    {"execution_time_ms", nullptr},
                    {"level", nullptr},
                    {"file_resource_ids", nullptr},
                    {"created_at", "2025-06-01T12:00:00+00:00"}});
  }
  return shell::bridge::answer_message(7, list);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ListAnswerScan(benchmark::State& state) {
  const std::string text = items_answer(static_cast<int>(state.range(0)));
  std::vector<double> scan, floor;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = shell::ListAnswer::open(text);
    scan.push_back(ms_since(t0));
    if (!answer || answer->count() != static_cast<size_t>(state.range(0))) return state.SkipWithError("no list");
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '"'));
    floor.push_back(ms_since(t0));
    state.SetIterationTime(scan.back() / 1000.0);
  }
  std::vector<double> ratios;
  for (size_t i = 0; i < scan.size(); ++i) ratios.push_back(scan[i] / floor[i]);
  auto s = bench::spread(scan), f = bench::spread(floor), r = bench::spread(ratios);
  std::printf("%lld items, %.1f MiB, load %s: scan ms min %.2f median %.2f max %.2f; floor (each byte read once) ms"
              " min %.2f median %.2f max %.2f; ratio min %.2f median %.2f max %.2f (%zu runs)\n",
              static_cast<long long>(state.range(0)), text.size() / 1048576.0, bench::load_text().c_str(), s.min,
              s.median, s.max, f.min, f.median, f.max, r.min, r.median, r.max, ratios.size());
  state.counters["scan_over_floor"] = r.median;
}
BENCHMARK(BM_ListAnswerScan)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
