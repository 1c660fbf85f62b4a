// Speed of the desk list, of loading a long transcript (in the process, and through the headless
// bridge as a page's call), and of saving items from several writers at once on one conversation
// (every save must succeed within the busy time-out, the count exact).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "context/app_context.hpp"
#include "chat/conversations.hpp"
#include "chat/desks.hpp"
#include "chat/message_items.hpp"
#include "db/database.hpp"
#include "runtime/json_writer.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

// A temporary home (HOME and the XDG folders) for the whole run; analytics go to a closed port.
struct BenchHome {
  quillora::testing::TempHome temp;
  BenchHome() { setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:9", 1); }
};

class NoEvents : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

AppContext& app() {
  static AppContext ctx(Runtime::global(), std::make_shared<NoEvents>());
  return ctx;
}

int64_t new_conversation(const std::string& desk_id) {
  auto id = chat::create_conversation_for_desk(1, desk_id);
  if (!id) std::abort();
  return *id;
}

chat::ChatMessageItem make_item(const std::string& id, int64_t conv, int64_t seq) {
  chat::ChatMessageItem m;
  m.item_id = id;
  m.conversation_id = conv;
  m.item_type = seq % 2 ? "user" : "assistant";
  m.sequence = seq;
  m.content = "A message of ordinary length, about as long as a sentence or two in a chat.";
  m.created_at = "2025-01-01 00:00:00";
  return m;
}

std::string g_desk;
int64_t g_long_conversation = 0;
// Conversations of 10,000 and 100,000 items for the headless bridge, by count.
std::map<int64_t, int64_t> g_bridge_conversations;

// Writes `count` items into a new conversation in one transaction; its id, or 0.
int64_t seed_conversation(int count) {
  int64_t conv = new_conversation(g_desk);
  auto conn = db::open_app_database();
  if (!conn) return 0;
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return 0;
  for (int i = 1; i <= count; ++i) {
    auto m = make_item("long_" + std::to_string(conv) + "_" + std::to_string(i), conv, i);
    if (!conn->execute("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, content) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       m.item_id, m.conversation_id, m.item_type, m.sequence, m.content))
      return 0;
  }
  return tx->commit() ? conv : 0;
}

// The headless program on this home, its input and output as pipes.
struct Headless {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;
  Headless() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    std::string exe = QT_EXECUTABLE, flag = "--headless";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  ~Headless() {
    if (in >= 0) close(in);
    if (pid > 0) {
      int status;
      waitpid(pid, &status, 0);
    }
    if (out >= 0) close(out);
  }
  // Sends one request line and reads its answer line; its length, or 0 when none came.
  size_t call(const std::string& line) {
    std::string text = line + "\n";
    if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 0;
    char buf[1 << 16];
    // Only the bytes read since the last look are searched: a search from the start each time
    // would cost the reader time quadratic in the answer's length.
    for (size_t scanned = 0;;) {
      if (auto nl = pending.find('\n', scanned); nl != std::string::npos) {
        pending.erase(0, nl + 1);
        return nl + 1;
      }
      scanned = pending.size();
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  // A field of its /proc status in KiB ("VmHWM").
  long status_kib(const std::string& field) const {
    std::ifstream in_status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in_status >> key) {
      if (key == field + ":") {
        long v = 0;
        in_status >> v;
        return v;
      }
      in_status.ignore(1 << 12, '\n');
    }
    return -1;
  }
};

// A page's load_chat_message_items through the headless bridge: one program answers the same
// long conversation again and again; each iteration is one call, from its line to its answer's.
void BM_HeadlessLongConversation(benchmark::State& state) {
  db::close_idle_connections();
  Headless bridge;
  const std::string line = R"({"id":1,"cmd":"load_chat_message_items","args":{"conversationId":)" +
                           std::to_string(g_bridge_conversations[state.range(0)]) + "}}";
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = bridge.call(line);
    auto t1 = std::chrono::steady_clock::now();
    if (bytes < static_cast<size_t>(state.range(0)) * 10) {
      state.SkipWithError("no whole answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(bridge.status_kib("VmHWM")) / 1024.0;
  state.counters["rss_after_MiB"] = static_cast<double>(bridge.status_kib("VmRSS")) / 1024.0;
}
BENCHMARK(BM_HeadlessLongConversation)->Arg(10'000)->Arg(100'000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetDesks(benchmark::State& state) {
  for (auto _ : state) {
    auto desks = chat::get_desks();
    if (!desks || desks->size() != 100) {
      state.SkipWithError("get_desks failed");
      break;
    }
    benchmark::DoNotOptimize(desks);
  }
}
BENCHMARK(BM_GetDesks)->Unit(benchmark::kMillisecond);

void BM_LoadChatMessageItems(benchmark::State& state) {
  for (auto _ : state) {
    auto items = chat::load_chat_message_items(g_long_conversation);
    if (!items || items->size() != 10'000) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_LoadChatMessageItems)->Unit(benchmark::kMillisecond);

// The same transcript written as the window's answer text, row by row into a sink.
void BM_WriteChatMessageItems(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    JsonWriter out([&](const char*, size_t size) { bytes += size; });
    if (!chat::write_chat_message_items(g_long_conversation, out)) {
      state.SkipWithError("write failed");
      break;
    }
    out.flush();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_WriteChatMessageItems)->Unit(benchmark::kMillisecond);

std::atomic<int64_t> g_item_counter{0};
std::atomic<int64_t> g_conv_for_writers{0};
std::atomic<int64_t> g_saved{0};
std::atomic<int64_t> g_failed{0};

void BM_SaveChatMessageItem(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_conv_for_writers = new_conversation(g_desk);
    g_saved = 0;
    g_failed = 0;
  }
  for (auto _ : state) {
    int64_t conv = g_conv_for_writers.load();
    int64_t seq;
    {
      auto conn = db::open_app_database();
      seq = conn ? chat::get_next_sequence(*conn, conv) : 1;
    }
    auto r = chat::save_chat_message_item(app(), make_item("w_" + std::to_string(g_item_counter++), conv, seq));
    if (r) ++g_saved;
    else {
      ++g_failed;
      state.SkipWithError(("save failed: " + r.error()).c_str());
      break;
    }
  }
  if (state.thread_index() == 0) {
    auto c = chat::get_conversation(g_conv_for_writers.load());
    int64_t stored = 0;
    if (auto conn = db::open_app_database()) {
      if (auto st = conn->prepare("SELECT COUNT(*) FROM chat_message_items WHERE conversation_id = ?1")) {
        st->bind(1, g_conv_for_writers.load());
        if (auto row = st->step(); row && *row) stored = st->column_int(0);
      }
    }
    state.counters["saved"] = static_cast<double>(g_saved.load());
    state.counters["failed"] = static_cast<double>(g_failed.load());
    state.counters["count_exact"] = (c && c->message_count == g_saved.load() && stored == g_saved.load()) ? 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveChatMessageItem)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchHome home;
  if (!db::initialize_database()) return 1;
  if (auto c = db::open_app_database(); !c || !c->execute("INSERT INTO users (id, email, name) VALUES (1, 'b@x', 'B')"))
    return 1;
  for (int i = 0; i < 100; ++i) {
    auto d = chat::create_desk({"Desk " + std::to_string(i), "A desk for benchmarking", "Work", "Be brief.", "{}"});
    if (!d) return 1;
    if (i == 0) g_desk = d->id;
  }
  for (int count : {10'000, 100'000})
    if (!(g_bridge_conversations[count] = seed_conversation(count))) return 1;
  g_long_conversation = new_conversation(g_desk);
  {
    // The long transcript is written in one transaction to keep the set-up short.
    auto conn = db::open_app_database();
    if (!conn) return 1;
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return 1;
    for (int i = 1; i <= 10'000; ++i) {
      auto m = make_item("long_" + std::to_string(i), g_long_conversation, i);
      if (!conn->execute("INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, content) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                         m.item_id, m.conversation_id, m.item_type, m.sequence, m.content))
        return 1;
    }
    if (!tx->commit()) return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
