// The page in the real program under a private X display, driven through WebKitWebDriver:
// - the 10,000-item load_chat_message_items answer: time from the call until the page holds the
//   parsed list, and the web process's memory growth while it holds it, against the answer's size;
// - idle memory (PSS) of the program and its web processes with the 10,000-item conversation
//   open, beside a bare WebKitGTK window measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/temp_home.hpp"
#include "support/process_tree.hpp"

namespace {

using namespace quillora::testing;
using namespace quillora::testing::e2e;
namespace fs = std::filesystem;

using quillora::bench::pss_kb;

using quillora::bench::parent_pids;
using quillora::bench::process_tree;

long tree_pss_kb(pid_t root) {
  long total = 0;
  for (pid_t p : process_tree(root)) total += pss_kb(p);
  return total;
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The program started by the driver: the process named like the executable whose HOME is `home`.
pid_t program_pid(const fs::path& home) {
  for (auto [pid, ppid] : parent_pids()) {
    if (comm(pid).rfind("quillora", 0) != 0) continue;
    std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find("HOME=" + home.string() + '\0') != std::string::npos) return pid;
  }
  return -1;
}

pid_t web_process(pid_t program) {
  for (pid_t p : process_tree(program))
    if (comm(p).find("WebProcess") != std::string::npos) return p;
  return -1;
}

// One program under the driver with a signed-in local user and a 10,000-item conversation.
struct Session {
  VirtualDisplay display;
  TempHome home;
  std::unique_ptr<WebDriver> driver;
  int64_t conversation = 0;
  std::string desk;
  pid_t program = -1;
  std::string error;

  Session() {
    Env env = home.env();
    env["DISPLAY"] = display.name();
    env["QUILLORA_LOG_STYLE"] = "never";
    point_services_at_nothing(env);
    driver = std::make_unique<WebDriver>(env, home.root() / "driver", QT_SOURCE_DIR);
    if (!driver->ready() || !driver->new_session(QT_EXECUTABLE, {"--automation"})) {
      error = "the driver did not start the program";
      return;
    }
    if (!eventually([&] { return driver->handles().size() == 1; })) {
      error = "no main window";
      return;
    }
    driver->switch_to(driver->handles()[0].get<std::string>());
    driver->invoke("create_onboarding_user", {{"name", "Bench"}, {"email", "bench@example.com"}});
    driver->invoke("update_user_display_name", {{"displayName", "Bench"}});
    driver->invoke("complete_onboarding");
    auto d = driver->invoke("create_desk", {{"name", "Archive"}, {"category", "general"}});
    auto c = d.contains("ok") ? driver->invoke("create_conversation_for_desk", {{"deskId", d["ok"]["id"]}}) : Json();
    if (!c.contains("ok")) {
      error = "could not make the conversation: " + c.dump();
      return;
    }
    desk = d["ok"]["id"];
    conversation = c["ok"]["id"];
    if (!seed_conversation_items(home.db_path(), conversation, 10000, &error)) return;
    program = program_pid(home.root());
  }
};

void BM_TenThousandItemAnswer(benchmark::State& state) {
  Session s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  pid_t web = web_process(s.program);
  double worst_ms = 0, growth_ratio = 0;
  int64_t answer_bytes = 0;
  for (auto _ : state) {
    s.driver->execute("window.__held = null; return true;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = pss_kb(web);
    auto r = s.driver->execute_async(
        "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
        "window.__QUILLORA__.invoke('load_chat_message_items', {conversationId: arguments[0]}).then(v => {"
        "  const ms = performance.now() - t0; window.__held = v; done([ms, v.length]); }, e => done(String(e)));",
        Json::array({s.conversation}));
    if (!r.is_array() || r[1] != 10000) return state.SkipWithError(("unexpected answer: " + r.dump()).c_str());
    double ms = r[0];
    long after = pss_kb(web);
    state.SetIterationTime(ms / 1000.0);
    worst_ms = std::max(worst_ms, ms);
    answer_bytes = s.driver->execute("return JSON.stringify(window.__held).length;").get<int64_t>();
    growth_ratio = std::max(growth_ratio, (after - before) * 1024.0 / static_cast<double>(answer_bytes));
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / (1 << 20);
  state.counters["page_growth_per_answer_byte"] = growth_ratio;
}
BENCHMARK(BM_TenThousandItemAnswer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleMemoryWithLongConversationOpen(benchmark::State& state) {
  double program_mib = 0, bare_mib = 0;
  for (auto _ : state) {
    Session s;
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    s.driver->execute("location.reload(); return true;");
    auto open = [&](const std::string& css) {
      return eventually([&] {
        return s.driver->execute(
                   "const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                   Json::array({css})) == true;
      });
    };
    // A user without a stored key comes back to the tour and the key step: both passed by.
    if (!open("#tour-continue") || !open("#key-skip") || !open("button[title^='Archive']") || !open(".conv-title") ||
        !eventually([&] { return s.driver->execute("return !!document.querySelector('.vrow');") == true; }))
      return state.SkipWithError("the conversation did not open");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    program_mib = static_cast<double>(tree_pss_kb(s.program)) / 1024.0;

    pid_t bare = fork();
    if (bare == 0) {
      setenv("DISPLAY", s.display.name().c_str(), 1);
      setenv("HOME", s.home.root().c_str(), 1);
      execl(QT_BARE_WEBVIEW, QT_BARE_WEBVIEW, static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    bare_mib = static_cast<double>(tree_pss_kb(bare)) / 1024.0;
    for (pid_t p : process_tree(bare)) kill(p, SIGTERM);
    int st;
    waitpid(bare, &st, 0);
    state.SetIterationTime(1);
  }
  state.counters["program_pss_MiB"] = program_mib;
  state.counters["bare_webview_pss_MiB"] = bare_mib;
  state.counters["ratio"] = bare_mib > 0 ? program_mib / bare_mib : 0;
}
BENCHMARK(BM_IdleMemoryWithLongConversationOpen)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
