// Dispatcher round trips, connection cost per operation, and start-up to the end of set-up.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

#include "context/app_context.hpp"
#include "commands/dispatcher.hpp"
#include "db/database.hpp"
#include "support/temp_home.hpp"

// POSIX leaves this declaration to the program. The start-up benchmark hands it to posix_spawn, so
// the child inherits this process's environment.
extern char** environ;

using namespace quillora;
using namespace quillora::commands;

namespace {
// The temporary home must exist before the database is initialised, or the database would be set
// up in the user's own data folder. Both happen once, on the first call, and the home is kept
// until the process ends.
quillora::testing::TempHome& home() {
  static auto* h = [] {
    auto* t = new quillora::testing::TempHome();
    (void)db::initialize_database();
    return t;
  }();
  return *h;
}

// Turns the callback style of the dispatcher into a blocking call: respond fulfils the promise and
// the caller sleeps on its future, whichever thread answers. The handler's answer must come
// exactly once; with none this waits forever, and a second set_value would throw.
Answer call_and_wait(const CommandTable& table, const AppHandle& app, const char* name) {
  std::promise<Answer> p;
  auto f = p.get_future();
  Call c;
  c.command = name;
  c.app = app;
  c.respond = [&p](Answer a) { p.set_value(std::move(a)); };
  dispatch_command(c, table);
  return f.get();
}

// Built on the first call and shared by the dispatch benchmarks; later calls only return the
// reference.
const CommandTable& bench_table() {
  static CommandTable t = [] {
    CommandTable t;
    t.add_sync("sync_echo", [](const Invocation& inv) -> Result<Json> { return Json(inv.command()); });
    // Opens a connection and prepares the statement on every call, so the figure holds those costs
    // as well as the read. A missing setting answers null.
    t.add_sync("sync_db_read", [](const Invocation&) -> Result<Json> {
      QT_TRY(auto c, db::open_app_database());
      QT_TRY(auto st, c.prepare("SELECT value FROM app_settings WHERE key = ?1"));
      st.bind(1, "llm_provider");
      QT_TRY(bool row, st.step());
      return row ? Json(st.column_text(0)) : Json(nullptr);
    });
    t.add_async("async_echo", [](const Invocation&) -> Result<Json> { return Json(nullptr); });
    return t;
  }();
  return t;
}
}  // namespace

static void BM_DispatchSync(benchmark::State& state) {
  // The context gets no event sink; the echo handler reads only the command name from its
  // invocation.
  auto app = std::make_shared<AppContext>(Runtime::global(), nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(call_and_wait(bench_table(), app, "sync_echo"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchSync);

static void BM_DispatchSyncDatabaseRead(benchmark::State& state) {
  // Must come before the first dispatch, since the handler opens the application database.
  home();
  auto app = std::make_shared<AppContext>(Runtime::global(), nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(call_and_wait(bench_table(), app, "sync_db_read"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchSyncDatabaseRead);

static void BM_DispatchAsyncRoundTrip(benchmark::State& state) {
  auto app = std::make_shared<AppContext>(Runtime::global(), nullptr);
  // The handler does no work, so the time is that of handing the call over and getting its answer
  // back.
  for (auto _ : state) benchmark::DoNotOptimize(call_and_wait(bench_table(), app, "async_echo"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchAsyncRoundTrip);

static void BM_OpenConnection(benchmark::State& state) {
  home();
  for (auto _ : state) {
    // The connection is released at the end of each iteration, so the time covers giving it up as
    // well as opening it.
    auto c = db::open_app_database();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_OpenConnection);

// The whole headless start-up (logger, states, database, npm folders) on an existing data folder,
// up to the process's exit at end of input.
static void BM_StartUpToEndOfSetUp(benchmark::State& state) {
  // Sets up the folder and database beforehand, so no iteration measures a first start.
  home();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Reading /dev/null gives end of input at once, which is what makes the program exit after its
    // set-up.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Held as strings because argv needs writable, null-terminated characters.
    std::string exe = QT_EXECUTABLE, flag = "--headless";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    pid_t pid;
    posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    int status;
    // Waiting here brings the child's whole life into the iteration and keeps launches from
    // overlapping.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_StartUpToEndOfSetUp)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
