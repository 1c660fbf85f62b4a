// Opening the vault (identity file read and the 100,000-iteration key derivation), and storing and
// reading one secret through the database, per operation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/database.hpp"
#include "support/temp_home.hpp"
#include "vault/credential_vault.hpp"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// A throw-away home folder for the whole run, so the real one is never touched.
struct BenchHome {
  quillora::testing::TempHome temp;
  BenchHome() {
    if (auto c = db::initialize_database(); !c) throw std::runtime_error(c.error());
  }
};

BenchHome& home() {
  static BenchHome h;
  return h;
}

vault::CredentialVault open_vault() {
  home();
  auto v = vault::CredentialVault::open();
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

const std::string kSecret = "sk-ant-api03-" + std::string(95, 'x');

void BM_VaultOpen(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto v = vault::CredentialVault::open();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VaultOpen)->Unit(benchmark::kMillisecond);

void BM_StoreCredential(benchmark::State& state) {
  auto v = open_vault();
  for (auto _ : state) {
    auto id = v.store_credential(kSecret, "anthropic", "Anthropic API key", std::nullopt);
    if (!id) state.SkipWithError(id.error().c_str());
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_StoreCredential)->Unit(benchmark::kMicrosecond);

void BM_GetCredential(benchmark::State& state) {
  auto v = open_vault();
  auto id = v.store_credential(kSecret, "anthropic", "Anthropic API key", std::nullopt);
  if (!id) {
    state.SkipWithError(id.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto plain = v.get_credential(*id);
    if (!plain) state.SkipWithError(plain.error().c_str());
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_GetCredential)->Unit(benchmark::kMicrosecond);

// The cipher alone: seal and open the stored form of one key-sized secret.
void BM_SealAndOpenText(benchmark::State& state) {
  auto v = open_vault();
  for (auto _ : state) {
    auto stored = v.seal_text(kSecret);
    auto plain = v.open_text(*stored);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_SealAndOpenText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
