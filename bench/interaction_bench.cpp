// The interaction engine's own cost per round: a model stand-in that answers at once (one tool call
// per round, then a final answer) and a tool that finishes at once, so what is measured is the loop
// itself: events, stored items, the tool round's tasks and the message list. Also the resident
// memory over 1,000 rounds in one conversation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "interaction/chain.hpp"
#include "mcp/mcp_support.hpp"
#include "mcp/registry.hpp"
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

struct EngineBench {
  qt::TestApp app;
  std::shared_ptr<mcp::MCPRegistry> registry = mcp::MCPRegistry::create();
  int64_t conversation = 0;
  EngineBench() {
    setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1", 1);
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
    if (!r) throw std::runtime_error(r.error());
    if (r->total_rounds != kRoundsPerRun) throw std::runtime_error("unexpected round count");
  }
};

void BM_InteractionRound(benchmark::State& state) {
  EngineBench bench;
  bench.run_once();  // warm-up
  uint64_t rounds = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bench.run_once();
    rounds += kRoundsPerRun;
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["us_per_round"] = us / static_cast<double>(rounds);
  state.SetLabel("one instant tool call per round");
}
BENCHMARK(BM_InteractionRound)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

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
