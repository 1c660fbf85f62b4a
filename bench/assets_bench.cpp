// Serving the embedded front end: every request decompresses its asset again (no cache), and
// the build step that packs frontend/dist into the table.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/process.hpp"
#include "shell/assets.hpp"

namespace assets = quillora::shell::assets;
namespace fs = std::filesystem;

namespace {

// Picks the table entry with the greatest size; among equals max_element gives the first. The
// table must hold at least one entry, since the result is dereferenced without a check for the
// end.
const assets::StoredAsset& largest_asset() {
  const auto all = assets::entries();
  return *std::max_element(all.begin(), all.end(),
                           [](const auto& a, const auto& b) { return a.size < b.size; });
}

void BM_GetLargestAsset(benchmark::State& state) {
  const auto& a = largest_asset();
  state.SetLabel(std::string(a.key) + " " + std::to_string(a.size) + " bytes");
  for (auto _ : state) {
    auto bytes = assets::get(a.key);
    benchmark::DoNotOptimize(bytes);
  }
  // Throughput is reckoned from the size field of the table entry, the same figure the label
  // shows, not from the length of the bytes returned.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size));
}
BENCHMARK(BM_GetLargestAsset);

void BM_ResolveLargestAsset(benchmark::State& state) {
  // The request is joined before the loop so that building the string is not timed. The query part
  // makes it differ from the bare key.
  const std::string request = std::string(largest_asset().key) + "?v=1";
  for (auto _ : state) {
    auto served = assets::resolve_request(request);
    benchmark::DoNotOptimize(served);
  }
}
BENCHMARK(BM_ResolveLargestAsset);

void BM_ResolveMainPageFallback(benchmark::State& state) {
  for (auto _ : state) {
    auto served = assets::resolve_request("/settings/profile");
    benchmark::DoNotOptimize(served);
  }
}
BENCHMARK(BM_ResolveMainPageFallback);

// A script-like file of the size of a large application bundle (1.5 MiB), stored the same way.
void BM_DecompressBundleSizedStream(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count, and compressing at brotli's highest quality is far slower than the
  // decompression measured.
  static const std::vector<uint8_t> stream = [] {
    // A fixed seed gives the same text on every run, so that figures can be compared.
    std::mt19937 rng(7);
    const char* words[] = {"const ", "function ", "return ", "=>", "{", "}", "(", ")", ";\n", "props", "state",
                           "useEffect", "await ", "import ", "export ", "\"text\"", "value", "0x1f", ", "};
    std::string text;
    // The length is checked before each word, so the text ends at 1,572,864 bytes or up to 14
    // more: the longest addition is a 9-byte word and a 6-byte name such as "id4999".
    while (text.size() < 1536 * 1024) {
      text += words[rng() % std::size(words)];
      // About one word in seven is followed by a numbered name, so the text is not just the same
      // few words over and over.
      if (rng() % 7 == 0) text += "id" + std::to_string(rng() % 5000);
    }
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::vector<uint8_t> out(size);
    // size goes in as the room in out and comes back as the length written, which the resize below
    // then cuts the buffer to.
    BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                          &size, out.data());
    out.resize(size);
    return out;
  }();
  size_t out_size = 0;
  for (auto _ : state) {
    auto bytes = assets::decompress(stream);
    out_size = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  // Counts decompressed bytes. The input never changes, so the last iteration's length stands for
  // them all; a failed decompression leaves it at 0.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_size));
}
BENCHMARK(BM_DecompressBundleSizedStream)->Unit(benchmark::kMillisecond);

#if defined(QT_ASSET_PACK) && defined(QT_FRONTEND_DIST)
// The build step: compress every file of frontend/dist and write the generated sources.
void BM_BuildAssetTable(benchmark::State& state) {
  // The process id keeps two runs at the same time out of each other's output folder.
  const fs::path out = fs::temp_directory_path() / ("qt-asset-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    std::error_code ec;
    // Each pass starts without the previous pass's output. The removal lies inside the timed loop,
    // so it is part of the figure.
    fs::remove_all(out, ec);
    auto r = quillora::process::run_capture({QT_ASSET_PACK, QT_FRONTEND_DIST, out.string()}, std::chrono::minutes(5));
    if (!r || r->exit_code != 0) state.SkipWithError("asset_pack failed");
  }
  std::error_code ec;
  fs::remove_all(out, ec);
}
BENCHMARK(BM_BuildAssetTable)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif

}  // namespace

BENCHMARK_MAIN();
