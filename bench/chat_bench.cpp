// Speed of the desk list, of loading a long transcript, and of saving items from several writers
// at once on one conversation (every save must succeed within the busy time-out, the count exact).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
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
