// The Google sign-in's loopback callback: how long the browser's redirect takes to be answered
// while eight idle clients and one that trickles its head hold connections open, beside the same
// redirect on a server nobody else talks to (the floor), the two runs interleaved.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "oauth/callback_server.hpp"
#include "support/loopback.hpp"

using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kState = "bench-state";

struct Held {
  int fd;
  explicit Held(int port) : fd(quillora::testing::connect_loopback(port)) {}
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

// Milliseconds from the redirect's connection to its whole answer, with `held` other connections
// open (the last of them trickling its head a byte at a time).
double redirect_ms(int held) {
  auto server = oauth::start_callback_server(kState, {{0}, std::chrono::seconds(60), std::chrono::seconds(30)});
  if (!server) return -1;
  std::vector<std::unique_ptr<Held>> others;
  for (int i = 0; i < held; ++i) others.push_back(std::make_unique<Held>(server->port));
  if (!others.empty()) (void)::send(others.back()->fd, "GE", 2, MSG_NOSIGNAL);
  auto start = Clock::now();
  auto answer = quillora::testing::raw_get(server->port, std::string("/?code=c&state=") + kState);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (answer.status != 200) return -1;
  oauth::retire_callback_server(*server);
  return ms;
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}
}  // namespace

static void BM_RedirectBesideHeldConnections(benchmark::State& state) {
  log::set_sink_for_tests([](std::string_view, void*) {}, nullptr, false);
  std::vector<double> alone, beside, ratio;
  for (auto _ : state) {
    double a = redirect_ms(0);
    double b = redirect_ms(9);
    if (a <= 0 || b <= 0) {
      state.SkipWithError("the redirect was not answered");
      break;
    }
    alone.push_back(a);
    beside.push_back(b);
    ratio.push_back(b / a);
  }
  log::set_sink_for_tests(nullptr, nullptr, false);
  if (ratio.empty()) return;
  state.counters["alone_median_ms"] = at(alone, 0.5);
  state.counters["beside_median_ms"] = at(beside, 0.5);
  state.counters["beside_max_ms"] = at(beside, 1.0);
  state.counters["ratio_median"] = at(ratio, 0.5);
  std::printf("redirect beside 8 idle + 1 trickling connection / alone: ratio min %.2f, median %.2f, max %.2f "
              "(alone median %.3f ms, beside median %.3f ms, max %.3f ms, %zu pairs)\n",
              at(ratio, 0.0), at(ratio, 0.5), at(ratio, 1.0), at(alone, 0.5), at(beside, 0.5), at(beside, 1.0),
              ratio.size());
}
BENCHMARK(BM_RedirectBesideHeldConnections)->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
