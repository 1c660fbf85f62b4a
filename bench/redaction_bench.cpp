// The guard of outside text on its hot paths: a large MCP message's text with a server's secrets
// (none of them in it, and some of them in it in several spellings), the same text as the former
// guard scanned it (one search per spelling of each secret), a text that repeats most of a long
// secret over and over (each byte is still looked at a bounded number of times), and one log line
// with the secrets of a busy session held.
#include <benchmark/benchmark.h>

#include <random>

#include "runtime/json.hpp"
#include "logging/redaction.hpp"

using namespace quillora;

namespace {

std::vector<std::string> server_secrets() {
  return {"ghp_0123456789abcdefghijABCDEFGHIJ012345", "sk-live-51HcdeFGHijklMNOpqrSTUvwxYZ0123456789",
          "xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOpQrStUvWx", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-0123456789",
          "AIzaSyA-0123456789abcdefghijklmnopqrstu", "correct horse battery staple", "P@ssw0rd!/with+marks",
          "/srv/data-2024", "Quillora Research Lab", "https://api.example.com/v2"};
}

// About `bytes` of a tool's text: words, paths, JSON with escapes and percent signs, as a file
// listing or a page of a document reads.
std::string message_text(size_t bytes, bool with_secrets) {
  static const char* pieces[] = {"the ", "quick ", "brown ", "fox ", "/srv/data/notes/", "a.txt ", "{\"key\": \"value\"} ",
                                 "line\\nbreak ", "50% ", "path\\/to ", "sk-", "AIza", "x+y ", "Quillora ", "\n"};
  std::mt19937 random(7);
  std::string out;
  out.reserve(bytes + 64);
  auto secrets = server_secrets();
  while (out.size() < bytes) {
    out += pieces[random() % std::size(pieces)];
    if (with_secrets && random() % 4096 == 0) {
      const std::string& s = secrets[random() % secrets.size()];
      switch (random() % 3) {
        case 0: out += s; break;
        case 1:
          for (unsigned char c : s) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
          break;
        default:
          for (unsigned char c : s) out += c == '/' ? std::string("\\/") : std::string(1, static_cast<char>(c));
      }
    }
  }
  return out;
}

void BM_RedactMessage(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const bool with_secrets = state.range(1) != 0;
  const std::string text = message_text(bytes, with_secrets);
  const SecretSet secrets(server_secrets());
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(secrets.redact_in_place(copy));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactMessage)->Args({1, 0})->Args({1, 1})->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMillisecond);

// For scale: reading the same text as one message (a tool result) with the JSON reader (32 MiB:
// 64 and its envelope would pass the reader's limit).
void BM_ReadMessage(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string message =
      dump_json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", message_text(bytes, false)}}}}}}});
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(message));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ReadMessage)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

// The former guard: the raw and the percent-encoded forms of each secret (hex in both cases),
// each searched for on its own.
void BM_FormerSearchPerSpelling(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string text = message_text(bytes, state.range(1) != 0);
  std::vector<std::string> forms;
  for (const auto& s : server_secrets()) {
    std::string upper, lower;
    for (unsigned char c : s) {
      bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
      upper += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
      lower += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02x}", c);
    }
    forms.push_back(s);
    forms.push_back(upper);
    forms.push_back(lower);
  }
  for (auto _ : state) {
    std::string out = text;
    for (const auto& f : forms)
      for (size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + kRedacted.size()))
        out.replace(at, f.size(), kRedacted);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FormerSearchPerSpelling)->Args({1, 0})->Args({64, 0})->Unit(benchmark::kMillisecond);

// A peer that was given a 1,000-byte token and writes its first 999 bytes again and again.
void BM_RepeatedPrefixOfALongSecret(benchmark::State& state) {
  std::string token;
  for (int i = 0; i < 1000; ++i) token += static_cast<char>('a' + i % 7);
  const std::string prefix = token.substr(0, 999) + " ";
  std::string text;
  while (text.size() < (size_t{16} << 20)) text += prefix;
  const SecretSet secrets{token};
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(secrets.redact_in_place(copy));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RepeatedPrefixOfALongSecret)->Unit(benchmark::kMillisecond);

// One log line while the secrets of twenty servers and three providers are held.
void BM_LogLine(benchmark::State& state) {
  std::vector<SecretHold> holds;
  if (state.range(0)) {
    for (int s = 0; s < 20; ++s) {
      SecretSet set;
      for (const auto& v : server_secrets()) set.add(v + std::to_string(s));
      holds.emplace_back(set);
    }
  }
  const std::string line = "🔧 Tool 'read_file' on server 'files' finished in 12 ms: 2048 bytes from /home/ada/notes.txt";
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(redact_held_secrets(line, out));
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
