// The page in the real program under a private X display, driven through WebKitWebDriver, run by
// run interleaved with a bare WebKitGTK window measured on the same display once the program has
// ended:
// - a long conversation (10,000 and 100,000 items), each run in fresh programs in turn:
//   - cold: the conversation seeded, the program started again on that data, and its first
//     opening: a click on the conversation until its last rows are painted (the conversation
//     checked to be the seeded one, its last row the last item), then a scroll to the top right
//     after it, frame by frame as a user holding the scroll bar at the top, until the first item's
//     row is painted (with the frames in which the top showed the first look's oldest item instead);
//   - warm: the page's load_chat_message_items call until it holds the parsed list, the same call
//     with a first look until its newest items and until the whole list, the web process's growth
//     per answer byte while it holds it, then the same click and scroll;
//   both in a program drawing as it does on this machine; and warm once more in a program with
//   WebKit's default (composited) drawing. "Painted" is two animation frames of the page after the
//   row is there: on the drawing without composition the UI process draws that frame into the
//   window later still, which this figure does not see;
// - idle memory (PSS of the whole process tree) signed in with the main view, and with the
//   10,000-item conversation open, beside the bare window's (which draws the way the program
//   draws on this machine), and process by process; and the memory the processes have written
//   (private dirty pages) alone, since PSS shares each library page among every process on the
//   machine that maps it, other programs' among them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/process_tree.hpp"
#include "support/ratios.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace quillora::testing;
using namespace quillora::testing::e2e;
namespace fs = std::filesystem;

using quillora::bench::parent_pids;
using quillora::bench::process_tree;
using quillora::bench::pss_kb;

double tree_pss_mib(pid_t root) {
  long total = 0;
  for (pid_t p : process_tree(root)) total += pss_kb(p);
  return static_cast<double>(total) / 1024.0;
}

double tree_written_mib(pid_t root) {
  long total = 0;
  for (pid_t p : process_tree(root)) total += quillora::bench::private_dirty_kb(p);
  return static_cast<double>(total) / 1024.0;
}

// The file a process runs (the kernel's process name is cut to 15 characters, so it is no guide).
std::string exe_name(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.filename().string();
}

// The program started by the driver: the process running the executable whose HOME is `home`.
pid_t program_pid(const fs::path& home) {
  std::string program = fs::path(QT_EXECUTABLE).filename().string();
  for (auto [pid, ppid] : parent_pids()) {
    if (exe_name(pid) != program) continue;
    std::string all = quillora::bench::proc_text("/proc/" + std::to_string(pid) + "/environ");
    if (all.find("HOME=" + home.string() + '\0') != std::string::npos) return pid;
  }
  return -1;
}

std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t p : process_tree(program))
    if (exe_name(p) == "WebKitWebProcess") out.push_back(p);
  return out;
}

// One program under the driver with a signed-in local user, past the first-run steps, and one
// conversation of `items` seeded items in the desk "Archive".
struct Session {
  VirtualDisplay& display;
  TempHome home;
  std::unique_ptr<WebDriver> driver;
  int64_t conversation = 0;
  int items = 0;
  pid_t program = -1;
  std::string error;

  // `machine_drawing`: the windows draw as the program's do outside automation on this machine
  // (without composition where GL is software only); otherwise WebKit's default drawing.
  // `fresh_start`: once the conversation is seeded the program ends and starts again on its data,
  // so that the conversation is opened by a program that has not run its code before.
  Session(VirtualDisplay& shared_display, int count, bool machine_drawing = true, bool fresh_start = false)
      : display(shared_display), items(count) {
    Env env = home.env();
    env["DISPLAY"] = display.name();
    if (machine_drawing) env["QUILLORA_AUTOMATION_DRAWING"] = "machine";
    env["QUILLORA_LOG_STYLE"] = "never";
    point_services_at_nothing(env);
    driver = std::make_unique<WebDriver>(env, home.root() / "driver", QT_SOURCE_DIR);
    if (!driver->ready() || !start_program()) return;
    driver->invoke("create_onboarding_user", {{"name", "Bench"}, {"email", "bench@example.com"}});
    driver->invoke("update_user_display_name", {{"displayName", "Bench"}});
    driver->invoke("complete_onboarding");
    auto d = driver->invoke("create_desk", {{"name", "Archive"}, {"category", "general"}});
    auto c = d.contains("ok") ? driver->invoke("create_conversation_for_desk", {{"deskId", d["ok"]["id"]}}) : Json();
    if (!c.contains("ok")) {
      error = "could not make the conversation: " + c.dump();
      return;
    }
    conversation = c["ok"]["id"];
    if (!seed_conversation_items(home.db_path(), conversation, count, &error)) return;
    if (fresh_start) {
      pid_t ended = program_pid(home.root());
      driver->end_session();
      // The next program must not find this one still holding the single-instance channel.
      if (!eventually([&] { return ended < 0 || kill(ended, 0) != 0; }, std::chrono::seconds(30))) {
        error = "the program did not end";
        return;
      }
      if (!start_program()) return;
    }
    program = program_pid(home.root());
    if (program < 0 || web_processes(program).empty()) {
      error = "the program's web process was not found";
      return;
    }
    if (!fresh_start) driver->execute("location.reload(); return true;");
    // A user without a stored key comes back to the tour and the key step: both passed by.
    if (!click("#tour-continue") || !click("#key-skip") || !click("button[title^='Archive']") ||
        !eventually([&] { return driver->execute("return !!document.querySelector('.conv-title');") == true; }))
      error = "the main view with the desk did not come up";
  }
  bool start_program() {
    if (!driver->new_session(QT_EXECUTABLE, {"--automation"})) {
      error = "the driver did not start the program";
      return false;
    }
    if (!eventually([&] { return driver->handles().size() == 1; })) {
      error = "no main window";
      return false;
    }
    driver->switch_to(driver->handles()[0].get<std::string>());
    return true;
  }
  bool click(const std::string& css) {
    return eventually([&] {
      return driver->execute(
                 "const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                 Json::array({css})) == true;
    });
  }
  // Clicks the conversation and waits until its last item's row is painted: the milliseconds, or
  // a negative number with `error` set. With `scroll_to_top`, right after that the list is held at
  // its top frame by frame until the first item's row is painted there.
  double open_conversation(bool scroll_to_top = false) {
    auto r = driver->execute_async(
        "const [count, scroll, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];"
        "const last = `seed_${count}`, oldestLook = `seed_${count - 99}`;"
        "const t0 = performance.now(); document.querySelector('.conv-title').click();"
        "let firstRow = 0, lastRow = 0;"
        "const twoFrames = f => requestAnimationFrame(() => requestAnimationFrame(f));"
        "const toTop = opened => {"
        "  const s0 = performance.now(); let frames = 0, stale = 0;"
        "  const step = () => {"
        "    const list = document.querySelector('.vlist'); list.scrollTop = 0; ++frames;"
        "    const rows = [...document.querySelectorAll('.vrow')].sort("
        "      (a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);"
        "    const top = rows.find(r => r.getBoundingClientRect().bottom > list.getBoundingClientRect().top);"
        "    if (top && top.dataset.row === oldestLook) ++stale;"
        "    const first = document.querySelector('[data-row=\"seed_1\"]');"
        "    if (first && first.textContent) { twoFrames(() => done([opened, firstRow, lastRow,"
        "      performance.now() - s0, stale, frames])); return; }"
        "    if (performance.now() - s0 > 60000) done('no first row'); else requestAnimationFrame(step);"
        "  };"
        "  step();"
        "};"
        "const check = () => {"
        "  const now = performance.now() - t0;"
        "  if (!firstRow && document.querySelector('.vrow')) firstRow = now;"
        "  const row = document.querySelector(`[data-row=\"${last}\"]`);"
        "  if (row && !lastRow) lastRow = now;"
        "  if (!row || !row.textContent) { if (now > 60000) done('no last row'); else requestAnimationFrame(check); return; }"
        "  twoFrames(() => { const opened = performance.now() - t0;"
        "    if (scroll) toTop(opened); else done([opened, firstRow, lastRow]); });"
        "};"
        "check();",
        Json::array({items, scroll_to_top}));
    if (!r.is_array()) {
      error = "the conversation did not show its last item, or then its first: " + r.dump();
      return -1;
    }
    first_row_ms = r[1].get<double>();
    last_row_ms = r[2].get<double>();
    if (scroll_to_top) {
      to_top_ms = r[3].get<double>();
      stale_top_frames = r[4].get<int>();
      to_top_frames = r[5].get<int>();
    }
    return r[0].get<double>();
  }
  double to_top_ms = 0;  // of the last scroll to the top: until the first item's row was painted
  int stale_top_frames = 0, to_top_frames = 0;
  double first_row_ms = 0, last_row_ms = 0;  // of the last opening: the first row, the last item's row
};

// PSS of a process tree by the kind of process: the root ("UI process"), and the others by the
// file they run, with how many of each there are.
std::map<std::string, double> pss_by_kind(pid_t root, std::map<std::string, int>* counts = nullptr) {
  std::map<std::string, double> out;
  for (pid_t p : process_tree(root)) {
    std::string kind = p == root ? "UI process" : exe_name(p);
    out[kind] += pss_kb(p) / 1024.0;
    if (counts) ++(*counts)[kind];
  }
  return out;
}

// Each kind's median over the runs, with the number of such processes.
void print_kinds(const char* label, const std::vector<std::map<std::string, double>>& runs,
                 const std::map<std::string, int>& counts) {
  std::map<std::string, std::vector<double>> by;
  for (const auto& r : runs)
    for (const auto& [k, v] : r) by[k].push_back(v);
  std::printf("  %s:", label);
  for (const auto& [k, v] : by) {
    auto c = counts.find(k);
    std::printf("  %s %.1f MiB (%d a run)", k.c_str(), quillora::bench::spread(v).median,
                c == counts.end() || runs.empty() ? 0 : c->second / static_cast<int>(runs.size()));
  }
  std::printf("\n");
}

// The bare web view's whole tree on `display`, idle.
double bare_idle_pss_mib(VirtualDisplay& display, const fs::path& home, std::map<std::string, double>* kinds = nullptr,
                         std::map<std::string, int>* counts = nullptr, double* written = nullptr) {
  pid_t bare = fork();
  if (bare == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    execl(QT_BARE_WEBVIEW, QT_BARE_WEBVIEW, static_cast<char*>(nullptr));
    _exit(127);
  }
  eventually([&] { return !web_processes(bare).empty(); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double mib = tree_pss_mib(bare);
  if (kinds) *kinds = pss_by_kind(bare, counts);
  if (written) *written = tree_written_mib(bare);
  for (pid_t p : process_tree(bare)) kill(p, SIGTERM);
  int st;
  waitpid(bare, &st, 0);
  return mib;
}

// One opening of a long conversation, drawn one way: cold (the first opening in a program started
// on the seeded data) or warm (after two calls of the same list in the program that seeded it).
struct Opening {
  double call_ms = 0, look_ms = 0, pieced_ms = 0, open_ms = 0, growth = 0, first_row = 0, last_row = 0,
         answer_mib = 0, to_top_ms = 0;
  int stale_top_frames = 0, to_top_frames = 0;
  std::string error;
};
Opening open_long_conversation(VirtualDisplay& display, int count, bool machine_drawing, bool cold) {
  Opening o;
  Session s(display, count, machine_drawing, cold);
  if (!s.error.empty()) return o.error = s.error, o;
  if (!cold) {
    pid_t web = web_processes(s.program).front();
    long before = pss_kb(web);
    auto r = s.driver->execute_async(
        "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
        "window.__QUILLORA__.invoke('load_chat_message_items', {conversationId: arguments[0]}).then(v => {"
        "  const ms = performance.now() - t0; window.__held = v; done([ms, v.length, v[v.length - 1].item_id,"
        "  JSON.stringify(v).length]); }, e => done(String(e)));",
        Json::array({s.conversation}));
    if (!r.is_array() || r[1] != count || r[2] != "seed_" + std::to_string(count))
      return o.error = "unexpected answer: " + r.dump().substr(0, 300), o;
    o.call_ms = r[0].get<double>();
    o.answer_mib = r[3].get<double>() / (1 << 20);
    o.growth = (pss_kb(web) - before) * 1024.0 / r[3].get<double>();
    s.driver->execute("window.__held = null; return true;");
    // Asked as the page asks when it opens a conversation: the newest items first.
    auto looked = s.driver->execute_async(
        "const done = arguments[arguments.length - 1]; const t0 = performance.now(); let look = -1;"
        "window.__QUILLORA__.invoke('load_chat_message_items', {conversationId: arguments[0]},"
        "  {firstLook: () => { look = performance.now() - t0; }}).then(v => done([look, performance.now() - t0,"
        "  v.length]), e => done(String(e)));",
        Json::array({s.conversation}));
    if (!looked.is_array() || looked[2] != count) return o.error = "unexpected answer: " + looked.dump(), o;
    o.look_ms = looked[0].get<double>();
    o.pieced_ms = looked[1].get<double>();
  }
  o.open_ms = s.open_conversation(true);
  if (o.open_ms < 0) return o.error = s.error, o;
  o.first_row = s.first_row_ms;
  o.last_row = s.last_row_ms;
  o.to_top_ms = s.to_top_ms;
  o.stale_top_frames = s.stale_top_frames;
  o.to_top_frames = s.to_top_frames;
  return o;
}

// Each iteration opens the conversation cold and warm in programs drawing as they do on this
// machine, then warm in one with WebKit's default (composited) drawing, in turn.
void BM_LongConversation(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  VirtualDisplay display;
  struct Figures {
    std::vector<double> call_ms, look_ms, pieced_ms, open_ms, growth, first_rows, last_rows, to_top_ms, stale, frames;
  } cold, warm, composited;
  double answer_mib = 0;
  std::string load_before = quillora::bench::load_text();
  for (auto _ : state) {
    double ms = 0;
    for (Figures* f : {&cold, &warm, &composited}) {
      Opening o = open_long_conversation(display, count, f != &composited, f == &cold);
      if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
      if (f != &cold) {
        f->call_ms.push_back(o.call_ms);
        f->look_ms.push_back(o.look_ms);
        f->pieced_ms.push_back(o.pieced_ms);
        f->growth.push_back(o.growth);
        answer_mib = o.answer_mib;
      }
      f->open_ms.push_back(o.open_ms);
      f->first_rows.push_back(o.first_row);
      f->last_rows.push_back(o.last_row);
      f->to_top_ms.push_back(o.to_top_ms);
      f->stale.push_back(o.stale_top_frames);
      f->frames.push_back(o.to_top_frames);
      if (f == &cold) ms = o.open_ms;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  std::printf("%d items (answer %.1f MiB), load before %s after %s\n", count, answer_mib, load_before.c_str(),
              quillora::bench::load_text().c_str());
  for (auto [label, f] : {std::pair<const char*, Figures*>{"cold: first opening in a fresh program, drawn as on this machine", &cold},
                          std::pair<const char*, Figures*>{"warm: after two calls of the list, drawn as on this machine", &warm},
                          std::pair<const char*, Figures*>{"warm, composited (WebKit's default)", &composited}}) {
    auto o = quillora::bench::spread(f->open_ms);
    std::printf(" %s:\n", label);
    if (f != &cold) {
      auto c = quillora::bench::spread(f->call_ms), g = quillora::bench::spread(f->growth);
      std::printf("  call -> parsed list       ms  min %.0f median %.0f max %.0f\n", c.min, c.median, c.max);
      auto l = quillora::bench::spread(f->look_ms), p = quillora::bench::spread(f->pieced_ms);
      std::printf("  with a first look: call -> newest items ms  min %.0f median %.0f max %.0f;"
                  " -> whole list ms  min %.0f median %.0f max %.0f\n",
                  l.min, l.median, l.max, p.min, p.median, p.max);
      std::printf("  web process growth per answer byte  min %.2f median %.2f max %.2f\n", g.min, g.median, g.max);
    }
    std::printf("  click -> last rows painted ms  min %.0f median %.0f max %.0f (%zu runs)\n", o.min, o.median, o.max,
                f->open_ms.size());
    std::printf("    of it: first row shown at median %.0f ms, the last item's row at %.0f ms\n",
                quillora::bench::spread(f->first_rows).median, quillora::bench::spread(f->last_rows).median);
    auto t = quillora::bench::spread(f->to_top_ms), st = quillora::bench::spread(f->stale);
    std::printf("  then held at the top -> first item painted ms  min %.0f median %.0f max %.0f;"
                " frames showing item %d at the top meanwhile min %.0f median %.0f max %.0f (of median %.0f)\n",
                t.min, t.median, t.max, count - 99, st.min, st.median, st.max, quillora::bench::spread(f->frames).median);
  }
  std::fflush(stdout);
  state.counters["open_ms_cold"] = quillora::bench::spread(cold.open_ms).median;
  state.counters["open_ms_warm"] = quillora::bench::spread(warm.open_ms).median;
  state.counters["open_ms_composited"] = quillora::bench::spread(composited.open_ms).median;
  state.counters["to_top_ms_cold"] = quillora::bench::spread(cold.to_top_ms).median;
  state.counters["call_ms"] = quillora::bench::spread(warm.call_ms).median;
  state.counters["answer_MiB"] = answer_mib;
  state.counters["growth_per_byte"] = quillora::bench::spread(warm.growth).median;
}
BENCHMARK(BM_LongConversation)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IdleMemory(benchmark::State& state) {
  VirtualDisplay display;
  std::vector<double> main_view, conversation_open, bare_a, bare_b, ui_process, web_process, main_written, open_written,
      bare_written;
  std::vector<std::map<std::string, double>> kinds_main, kinds_open, kinds_bare;
  std::map<std::string, int> counts_main, counts_open, counts_bare;
  std::string load_before = quillora::bench::load_text();
  for (auto _ : state) {
    {
      Session s(display, 10000);
      if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
      std::this_thread::sleep_for(std::chrono::seconds(3));
      main_view.push_back(tree_pss_mib(s.program));
      kinds_main.push_back(pss_by_kind(s.program, &counts_main));
      main_written.push_back(tree_written_mib(s.program));
      if (s.open_conversation() < 0) return state.SkipWithError(s.error.c_str());
      std::this_thread::sleep_for(std::chrono::seconds(3));
      conversation_open.push_back(tree_pss_mib(s.program));
      kinds_open.push_back(pss_by_kind(s.program, &counts_open));
      open_written.push_back(tree_written_mib(s.program));
      ui_process.push_back(pss_kb(s.program) / 1024.0);
      double web = 0;
      for (pid_t p : web_processes(s.program)) web += pss_kb(p) / 1024.0;
      web_process.push_back(web);
      s.driver->end_session();
    }
    TempHome home;
    kinds_bare.emplace_back();
    bare_written.emplace_back();
    bare_a.push_back(bare_idle_pss_mib(display, home.root(), &kinds_bare.back(), &counts_bare, &bare_written.back()));
    bare_b.push_back(bare_a.back());
    state.SetIterationTime(1);
  }
  std::printf("load before %s after %s; with the conversation open: UI process %.0f MiB, web processes %.0f MiB\n",
              load_before.c_str(), quillora::bench::load_text().c_str(), quillora::bench::spread(ui_process).median,
              quillora::bench::spread(web_process).median);
  quillora::bench::report_ratio(state, "idle_signed_in_main_view", main_view, bare_a, "MiB");
  quillora::bench::report_ratio(state, "idle_10000_items_open", conversation_open, bare_b, "MiB");
  // Written memory alone (private dirty pages): what shared library pages cost depends on who else
  // maps them.
  quillora::bench::report_ratio(state, "idle_signed_in_written", main_written, bare_written, "MiB");
  quillora::bench::report_ratio(state, "idle_10000_items_open_written", open_written, bare_written, "MiB");
  print_kinds("program, signed in (PSS)", kinds_main, counts_main);
  print_kinds("program, 10,000 items open (PSS)", kinds_open, counts_open);
  print_kinds("bare (PSS)", kinds_bare, counts_bare);
  std::printf("  (the program runs under the driver: its automation session is part of its processes)\n");
}
BENCHMARK(BM_IdleMemory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
