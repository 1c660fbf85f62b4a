#pragma once
// Figures of interleaved runs: each run's program figure over the yardstick measured beside it in
// the same run, summed up as min / median / max.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quillora::bench {

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return {v.front(), v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2, v.back()};
}

// The system's load averages over 1, 5 and 15 minutes, as text.
inline std::string load_text() {
  double l[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = l[1] = l[2] = 0;
    std::fclose(f);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Prints one figure: the program's and the yardstick's medians and the per-run ratio's spread, and
// sets the median ratio as a counter.
inline void report_ratio(benchmark::State& state, const std::string& name, const std::vector<double>& program,
                         const std::vector<double>& yardstick, const char* unit) {
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(program.size(), yardstick.size()); ++i)
    if (yardstick[i] > 0) ratios.push_back(program[i] / yardstick[i]);
  Spread p = spread(program), y = spread(yardstick), r = spread(ratios);
  std::printf("%-34s program %9.1f %-3s  bare %9.1f %-3s  ratio min %.2f median %.2f max %.2f (%zu runs)\n",
              name.c_str(), p.median, unit, y.median, unit, r.min, r.median, r.max, ratios.size());
  std::fflush(stdout);
  state.counters[name + "_ratio"] = r.median;
}

}  // namespace quillora::bench
