// The resource pool: attaching a 1 GiB file (time and peak memory) and attaching it again, and
// listing and verifying a pool of 10,000 resources.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>
#include <vector>

#include "db/database.hpp"
#include "resources/resource_pool.hpp"
#include "runtime/time_text.hpp"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLargeSize = 1ull << 30;
constexpr int kPoolSize = 10'000;

// A temporary home for the whole run (the database lives there), removed at exit.
struct BenchHome {
  fs::path root;
  fs::path large_file;
  BenchHome() {
    std::string tmpl = (fs::temp_directory_path() / "qt-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    for (const char* sub : {".local/share", ".config", ".cache", "run"}) fs::create_directories(root / sub);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    if (!db::initialize_database()) throw std::runtime_error("database");
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A 1 GiB file of real (non-sparse) content, written once.
  const fs::path& large() {
    if (!large_file.empty()) return large_file;
    large_file = root / "large.bin";
    int fd = ::open(large_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (uint64_t written = 0; written < kLargeSize; written += chunk.size()) {
      chunk[0] = static_cast<char>(written >> 20);  // no two chunks alike
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) throw std::runtime_error("write");
    }
    ::close(fd);
    return large_file;
  }
};

BenchHome& home() {
  static BenchHome h;
  return h;
}

double peak_rss_mib() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_AddLargeFile(benchmark::State& state) {
  const fs::path& file = home().large();
  double before = peak_rss_mib();
  for (auto _ : state) {
    state.PauseTiming();
    (void)resources::remove_resource(resources::compute_resource_id(file));
    state.ResumeTiming();
    auto r = resources::add_or_get_resource(file.string());
    if (!r || !r->created || !r->resource.checksum) state.SkipWithError("add failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
  state.counters["peak_rss_MiB_before"] = before;
  state.counters["peak_rss_MiB_after"] = peak_rss_mib();
}
BENCHMARK(BM_AddLargeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReattachLargeFile(benchmark::State& state) {
  const fs::path& file = home().large();
  (void)resources::add_or_get_resource(file.string());
  for (auto _ : state) {
    auto r = resources::add_or_get_resource(file.string());
    if (!r || r->created) state.SkipWithError("reattach failed");
  }
}
BENCHMARK(BM_ReattachLargeFile)->Unit(benchmark::kMicrosecond);

// 10,000 rows (files that do not exist), attached over the last few days, in mixed time forms.
void fill_pool() {
  static bool done = false;
  if (done) return;
  done = true;
  auto c = db::open_app_database();
  auto tx = db::Transaction::begin(*c);
  auto now = timetext::Clock::now();
  for (int i = 0; i < kPoolSize; ++i) {
    auto t = now - std::chrono::minutes(i * 5);
    std::string at = i % 2 ? timetext::rfc3339_local(t) : timetext::rfc3339_utc_fraction(t);
    auto r = c->execute(
        fmt::format("INSERT INTO resources ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                    "?15, ?16)",
                    resources::resource_columns),
        fmt::format("{:064x}", i), fmt::format("/data/pool/file-{}.txt", i), fmt::format("file-{}.txt", i),
        "file_path", "text", "text/plain", int64_t{1000 + i}, fmt::format("{:064x}", i * 7), at, at,
        int64_t{1 + i % 9}, int64_t{1}, std::optional<std::string>{}, std::optional<std::string>{}, at, at);
    if (!r) throw std::runtime_error(r.error());
  }
  (void)tx->commit();
}

void BM_ListResources10k(benchmark::State& state) {
  fill_pool();
  std::optional<resources::ResourceFilter> filter;
  if (state.range(0) > 0) filter = resources::RecentFilter{static_cast<uint32_t>(state.range(0))};
  size_t rows = 0;
  for (auto _ : state) {
    auto r = resources::list_resources(filter);
    if (!r) state.SkipWithError("list failed");
    else rows = r->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
// 0: no filter (every available row); 100: the page's Recent filter.
BENCHMARK(BM_ListResources10k)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_VerifyResources10k(benchmark::State& state) {
  fill_pool();
  uint32_t checked = 0;
  for (auto _ : state) {
    auto r = resources::verify_resources();
    if (!r) state.SkipWithError("verify failed");
    else checked = *r;
  }
  state.counters["rows_checked"] = checked;
}
BENCHMARK(BM_VerifyResources10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
