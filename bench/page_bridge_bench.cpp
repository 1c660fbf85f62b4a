// The page in the real program under a private X display, driven through WebKitWebDriver, run by
// run interleaved with its floors measured in the same run:
// - a long conversation (10,000 and 100,000 items), each run in fresh programs in turn:
//   - cold: the conversation seeded, the program started again on that data, and its first
//     opening: a click on the conversation until its last rows are painted (the conversation
//     checked to be the seeded one, its last row the last item), then a scroll to the top right
//     after it, frame by frame as a user holding the scroll bar at the top, until the first item's
//     row is painted (with the frames in which the top showed another row instead: the first look's
//     oldest item, or the place of an item not read yet) and the longest frame meanwhile;
//   - warm: the page's load_chat_message_items call until it holds the parsed list, the same call
//     with a first look until its newest items and until the whole list, the web process's growth
//     per answer byte while it holds it, then the same click and scroll;
//   both in a program drawing as it does on this machine; and warm once more in a program with
//   WebKit's default (composited) drawing. "Painted" is two animation frames of the page after the
//   row is there: on the drawing without composition the UI process draws that frame into the
//   window later still, which this figure does not see.
//   The floors: the same click, cold or warm alike, on a conversation of 100 items (an answer that
//   comes whole) in its own fresh program, drawn the same way; and the same hold at the top in the
//   same program once the whole list has been read, from its end again;
// - idle memory (PSS of the whole process tree) signed in with the main view, and with the
//   10,000-item conversation open, in a program started on the seeded data as the bare window is
//   started (not one whose page was loaded again after the seeding), beside the bare window's
//   (which draws the way the program draws on this machine), both under the driver (an
//   automation session in each; the bare window without the driver is shown too), and process by
//   process; and the memory the processes have written (their anonymous pages) alone, since PSS
//   shares each library page among every process on the machine that maps it, other programs'
//   among them.
// QT_BENCH_PROGRAM, when set, names another build of the program to measure (its web process
// extension beside it); QT_BENCH_PEER names a build whose long-conversation runs are measured in
// turn with this one's in every iteration (a build before a change, say), with the ratios of the
// two.
// QT_BENCH_TOP_ROWS, when set, writes each hold at the top after an opening frame by frame (the
// milliseconds since it began and the row at the top) on standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
using quillora::bench::spread;

// The program measured now: this build's, or the one QT_BENCH_PROGRAM names; the peer's while the
// peer's runs are measured.
std::string g_program = [] {
  const char* other = std::getenv("QT_BENCH_PROGRAM");
  return std::string(other && *other ? other : QT_EXECUTABLE);
}();
const std::string& program_path() { return g_program; }

double tree_pss_mib(pid_t root) {
  long total = 0;
  for (pid_t p : process_tree(root)) total += pss_kb(p);
  return static_cast<double>(total) / 1024.0;
}

double tree_written_mib(pid_t root) {
  long total = 0;
  for (pid_t p : process_tree(root)) total += quillora::bench::written_kb(p);
  return static_cast<double>(total) / 1024.0;
}

// The file a process runs (the kernel's process name is cut to 15 characters, so it is no guide).
std::string exe_name(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.filename().string();
}

// The process started by a driver: the one running `executable` whose HOME is `home`.
pid_t driven_pid(const std::string& executable, const fs::path& home) {
  std::string name = fs::path(executable).filename().string();
  for (auto [pid, ppid] : parent_pids()) {
    if (exe_name(pid) != name) continue;
    std::string all = quillora::bench::proc_text("/proc/" + std::to_string(pid) + "/environ");
    if (all.find("HOME=" + home.string() + '\0') != std::string::npos) return pid;
  }
  return -1;
}
pid_t program_pid(const fs::path& home) { return driven_pid(program_path(), home); }

std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t p : process_tree(program))
    if (exe_name(p) == "WebKitWebProcess") out.push_back(p);
  return out;
}

// The page's side of the measures, defined before each script that uses them.
const char* const kPageMeasures =
    "const twoFrames = f => requestAnimationFrame(() => requestAnimationFrame(f));"
    // Holds the list at its top frame by frame until the first item's row is painted there:
    // [ms, frames, frames whose top row showed the item `stale`, frames whose top row held the place
    // of an item not read yet, the longest frame in ms]; each frame's top row in window.__topRows.
    "const holdAtTop = (stale, done) => {"
    "  const s0 = performance.now(); let frames = 0, staleTop = 0, unread = 0, longest = 0, prev = s0;"
    "  window.__topRows = [];"
    "  const step = () => {"
    "    const now = performance.now(); longest = Math.max(longest, now - prev); prev = now;"
    "    const list = document.querySelector('.vlist'); list.scrollTop = 0; ++frames;"
    "    const rows = [...document.querySelectorAll('.vrow')].sort("
    "      (a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);"
    "    const top = rows.find(r => r.getBoundingClientRect().bottom > list.getBoundingClientRect().top);"
    "    if (top && top.dataset.row === stale) ++staleTop;"
    "    if (top && top.querySelector('.unread-row')) ++unread;"
    "    window.__topRows.push([Math.round(now - s0), top ? top.dataset.row ?? `place ${top.dataset.placeholder}` : '-']);"
    "    const first = document.querySelector('[data-row=\"seed_1\"]');"
    "    if (first && first.textContent) { twoFrames(() => done([performance.now() - s0, frames, staleTop, unread,"
    "      longest])); return; }"
    "    if (performance.now() - s0 > 60000) done('no first row'); else requestAnimationFrame(step);"
    "  };"
    "  step();"
    "};";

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
    if (!driver->new_session(program_path(), {"--automation"})) {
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
  // The figures of one hold at the top (see holdAtTop).
  struct Hold {
    double ms = 0, longest_frame_ms = 0;
    int frames = 0, stale = 0, unread = 0;
  };
  bool read_hold(const Json& r, size_t at, Hold& h) {
    if (!r.is_array() || r.size() < at + 5) return false;
    h = {r[at].get<double>(), r[at + 4].get<double>(), r[at + 1].get<int>(), r[at + 2].get<int>(), r[at + 3].get<int>()};
    return true;
  }
  // Clicks the conversation and waits until its last item's row is painted: the milliseconds, or
  // a negative number with `error` set. With `scroll_to_top`, right after that the list is held at
  // its top frame by frame until the first item's row is painted there (`to_top`).
  double open_conversation(bool scroll_to_top = false) {
    auto r = driver->execute_async(
        std::string(kPageMeasures) +
            "const [count, scroll, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];"
            "const last = `seed_${count}`, oldestLook = `seed_${count - 99}`;"
            "const t0 = performance.now(); document.querySelector('.conv-title').click();"
            "let firstRow = 0, lastRow = 0;"
            "const check = () => {"
            "  const now = performance.now() - t0;"
            "  if (!firstRow && document.querySelector('.vrow')) firstRow = now;"
            "  const row = document.querySelector(`[data-row=\"${last}\"]`);"
            "  if (row && !lastRow) lastRow = now;"
            "  if (!row || !row.textContent) { if (now > 60000) done('no last row'); else requestAnimationFrame(check); return; }"
            "  twoFrames(() => { const opened = performance.now() - t0;"
            "    if (scroll) holdAtTop(oldestLook, h => done(Array.isArray(h) ? [opened, firstRow, lastRow, ...h] : h));"
            "    else done([opened, firstRow, lastRow]); });"
            "};"
            "check();",
        Json::array({items, scroll_to_top}));
    if (!r.is_array() || (scroll_to_top && !read_hold(r, 3, to_top))) {
      error = "the conversation did not show its last item, or then its first: " + r.dump();
      return -1;
    }
    first_row_ms = r[1].get<double>();
    last_row_ms = r[2].get<double>();
    if (std::getenv("QT_BENCH_TOP_ROWS") && scroll_to_top)
      std::fprintf(stderr, "%d items, held at the top: %s\n", items, driver->execute("return window.__topRows;").dump().c_str());
    return r[0].get<double>();
  }
  // Once the whole list has been read (no place of an item not read yet anywhere in it, looked at
  // in nine places), the same hold at the top from the list's end: false with `error` set.
  bool hold_at_top_when_read() {
    bool whole = eventually(
        [&] {
          return driver->execute_async(
                     std::string(kPageMeasures) +
                         "const done = arguments[arguments.length - 1]; const list = document.querySelector('.vlist');"
                         "let i = 0; const look = () => {"
                         "  if (i > 8) return done(true);"
                         "  list.scrollTop = (list.scrollHeight - list.clientHeight) * i / 8;"
                         "  twoFrames(() => { if (document.querySelector('.unread-row')) return done(false); ++i; look(); });"
                         "};"
                         "look();") == true;
        },
        std::chrono::seconds(120));
    if (!whole) return error = "the whole list was not read", false;
    auto r = driver->execute_async(std::string(kPageMeasures) +
                                       "const [count, done] = [arguments[0], arguments[arguments.length - 1]];"
                                       "const list = document.querySelector('.vlist'); list.scrollTop = list.scrollHeight;"
                                       "twoFrames(() => holdAtTop(`seed_${count - 99}`, done));",
                                   Json::array({items}));
    if (!read_hold(r, 0, to_top_read)) return error = "the first row did not come back: " + r.dump(), false;
    return true;
  }
  Hold to_top, to_top_read;  // the holds at the top: right after the opening, and once all was read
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
    std::printf("  %s %.1f MiB (%d a run)", k.c_str(), spread(v).median,
                c == counts.end() || runs.empty() ? 0 : c->second / static_cast<int>(runs.size()));
  }
  std::printf("\n");
}

// The bare web view's idle figures: its whole tree, by kind, and written alone.
struct BareFigures {
  double pss = 0, written = 0;
  std::map<std::string, double> kinds;
};
void measure_bare(pid_t bare, BareFigures& f, std::map<std::string, int>* counts) {
  eventually([&] { return !web_processes(bare).empty(); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  f.pss = tree_pss_mib(bare);
  f.kinds = pss_by_kind(bare, counts);
  f.written = tree_written_mib(bare);
}

// The bare web view on `display`, idle, started by the program's own driver as the program is
// (`driven`), or on its own.
BareFigures bare_idle(VirtualDisplay& display, bool driven, std::map<std::string, int>* counts = nullptr) {
  TempHome home;
  BareFigures f;
  if (driven) {
    Env env = home.env();
    env["DISPLAY"] = display.name();
    WebDriver driver(env, home.root() / "driver", QT_SOURCE_DIR);
    if (!driver.ready() || !driver.new_session(QT_BARE_WEBVIEW, {"--automation"})) return f;
    pid_t bare = driven_pid(QT_BARE_WEBVIEW, home.root());
    if (bare > 0) measure_bare(bare, f, counts);
    std::set<pid_t> tree = bare > 0 ? process_tree(bare) : std::set<pid_t>();
    driver.end_session();
    // The session's end closes the window; whatever of the tree is left then goes.
    if (bare > 0 && !eventually([&] { return kill(bare, 0) != 0; }, std::chrono::seconds(10)))
      for (pid_t p : tree) kill(p, SIGTERM);
    return f;
  }
  pid_t bare = fork();
  if (bare == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("HOME", home.root().c_str(), 1);
    execl(QT_BARE_WEBVIEW, QT_BARE_WEBVIEW, static_cast<char*>(nullptr));
    _exit(127);
  }
  measure_bare(bare, f, counts);
  for (pid_t p : process_tree(bare)) kill(p, SIGTERM);
  int st;
  waitpid(bare, &st, 0);
  return f;
}

// One opening of a conversation, drawn one way: cold (the first opening in a program started on
// the seeded data) or warm (after two calls of the same list in the program that seeded it). A
// long one is held at its top right after, and once more once its whole list has been read.
struct Opening {
  double call_ms = 0, look_ms = 0, pieced_ms = 0, open_ms = 0, growth = 0, first_row = 0, last_row = 0,
         answer_mib = 0;
  Session::Hold to_top, to_top_read;
  std::string error;
};
Opening open_conversation(VirtualDisplay& display, int count, bool machine_drawing, bool cold) {
  const bool long_list = count > 100;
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
  o.open_ms = s.open_conversation(long_list);
  if (o.open_ms < 0 || (long_list && !s.hold_at_top_when_read())) return o.error = s.error, o;
  o.first_row = s.first_row_ms;
  o.last_row = s.last_row_ms;
  o.to_top = s.to_top;
  o.to_top_read = s.to_top_read;
  return o;
}

// A figure of the runs beside its floor of the same runs: both medians and the per-run ratio.
void print_beside(const char* label, const std::vector<double>& figure, const char* floor_label,
                  const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(figure.size(), floor.size()); ++i)
    if (floor[i] > 0) ratios.push_back(figure[i] / floor[i]);
  auto f = spread(figure), y = spread(floor), r = spread(ratios);
  std::printf("  %s ms  min %.0f median %.0f max %.0f; %s ms  min %.0f median %.0f max %.0f;"
              " ratio min %.2f median %.2f max %.2f\n",
              label, f.min, f.median, f.max, floor_label, y.min, y.median, y.max, r.min, r.median, r.max);
}

// The figures of one way of opening, run by run.
struct Figures {
  std::vector<double> call_ms, look_ms, pieced_ms, open_ms, short_open_ms, growth, first_rows, last_rows, to_top_ms,
      to_top_read_ms, stale, unread, frames, longest_frame, longest_frame_read;
};
struct Modes {
  std::string program;
  Figures cold, warm, composited;
  std::array<Figures*, 3> all() { return {&cold, &warm, &composited}; }
  std::array<const Figures*, 3> all() const { return {&cold, &warm, &composited}; }
};
const char* const kModeNames[] = {"cold: first opening in a fresh program, drawn as on this machine",
                                  "warm: after two calls of the list, drawn as on this machine",
                                  "warm, composited (WebKit's default)"};

// One run of each way of opening in `m`'s program, each beside its floors; false with `error`.
bool measure_modes(VirtualDisplay& display, int count, Modes& m, double& answer_mib, std::string& error) {
  g_program = m.program;
  for (Figures* f : m.all()) {
    const bool machine = f != &m.composited, fresh = f == &m.cold;
    Opening o = open_conversation(display, count, machine, fresh);
    if (!o.error.empty()) return error = o.error, false;
    Opening floor = open_conversation(display, 100, machine, fresh);
    if (!floor.error.empty()) return error = floor.error, false;
    if (f != &m.cold) {
      f->call_ms.push_back(o.call_ms);
      f->look_ms.push_back(o.look_ms);
      f->pieced_ms.push_back(o.pieced_ms);
      f->growth.push_back(o.growth);
      answer_mib = o.answer_mib;
    }
    f->open_ms.push_back(o.open_ms);
    f->short_open_ms.push_back(floor.open_ms);
    f->first_rows.push_back(o.first_row);
    f->last_rows.push_back(o.last_row);
    f->to_top_ms.push_back(o.to_top.ms);
    f->to_top_read_ms.push_back(o.to_top_read.ms);
    f->stale.push_back(o.to_top.stale);
    f->unread.push_back(o.to_top.unread);
    f->frames.push_back(o.to_top.frames);
    f->longest_frame.push_back(o.to_top.longest_frame_ms);
    f->longest_frame_read.push_back(o.to_top_read.longest_frame_ms);
  }
  return true;
}

void print_modes(const Modes& m, int count) {
  for (int i = 0; i < 3; ++i) {
    const Figures* f = m.all()[i];
    std::printf(" %s:\n", kModeNames[i]);
    if (f != &m.cold) {
      auto c = spread(f->call_ms), g = spread(f->growth);
      std::printf("  call -> parsed list       ms  min %.0f median %.0f max %.0f\n", c.min, c.median, c.max);
      auto l = spread(f->look_ms), p = spread(f->pieced_ms);
      std::printf("  with a first look: call -> newest items ms  min %.0f median %.0f max %.0f;"
                  " -> whole list ms  min %.0f median %.0f max %.0f\n",
                  l.min, l.median, l.max, p.min, p.median, p.max);
      std::printf("  web process growth per answer byte  min %.2f median %.2f max %.2f\n", g.min, g.median, g.max);
    }
    print_beside("click -> last rows painted", f->open_ms, "floor: 100 items", f->short_open_ms);
    std::printf("    of it: first row shown at median %.0f ms, the last item's row at %.0f ms (%zu runs)\n",
                spread(f->first_rows).median, spread(f->last_rows).median, f->open_ms.size());
    print_beside("then held at the top -> first item painted", f->to_top_ms, "floor: the same once all is read",
                 f->to_top_read_ms);
    auto st = spread(f->stale), un = spread(f->unread), fr = spread(f->frames);
    std::printf("    frames meanwhile  min %.0f median %.0f max %.0f, the top showing item %d in min %.0f median %.0f"
                " max %.0f, the place of an item not read yet in min %.0f median %.0f max %.0f\n",
                fr.min, fr.median, fr.max, count - 99, st.min, st.median, st.max, un.min, un.median, un.max);
    print_beside("    longest frame meanwhile", f->longest_frame, "the same once all is read", f->longest_frame_read);
  }
}

// Each iteration opens the conversation cold and warm in programs drawing as they do on this
// machine, then warm in one with WebKit's default (composited) drawing, in turn; each beside the
// same opening of a short conversation in a fresh program of its own; then the same in the peer
// build, when there is one.
void BM_LongConversation(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  VirtualDisplay display;
  const std::string own = g_program;
  std::vector<Modes> runs(1);
  runs[0].program = own;
  if (const char* peer = std::getenv("QT_BENCH_PEER"); peer && *peer) {
    runs.emplace_back();
    runs[1].program = peer;
  }
  double answer_mib = 0;
  std::string load_before = quillora::bench::load_text(), error;
  for (auto _ : state) {
    for (Modes& m : runs)
      if (!measure_modes(display, count, m, answer_mib, error)) {
        g_program = own;
        return state.SkipWithError(error.c_str());
      }
    state.SetIterationTime(runs[0].cold.open_ms.back() / 1000.0);
  }
  g_program = own;
  std::printf("%d items (answer %.1f MiB), load before %s after %s\n", count, answer_mib, load_before.c_str(),
              quillora::bench::load_text().c_str());
  for (const Modes& m : runs) {
    if (runs.size() > 1) std::printf("%s:\n", m.program.c_str());
    print_modes(m, count);
  }
  if (runs.size() > 1) {
    std::printf("this build beside the peer, run by run:\n");
    for (int i = 0; i < 3; ++i) {
      std::printf(" %s:\n", kModeNames[i]);
      print_beside("click -> last rows painted", runs[0].all()[i]->open_ms, "the peer", runs[1].all()[i]->open_ms);
      print_beside("held at the top -> first item painted", runs[0].all()[i]->to_top_ms, "the peer",
                   runs[1].all()[i]->to_top_ms);
    }
  }
  std::fflush(stdout);
  const Modes& m = runs[0];
  state.counters["open_ms_cold"] = spread(m.cold.open_ms).median;
  state.counters["open_ms_warm"] = spread(m.warm.open_ms).median;
  state.counters["open_ms_composited"] = spread(m.composited.open_ms).median;
  state.counters["to_top_ms_cold"] = spread(m.cold.to_top_ms).median;
  state.counters["call_ms"] = spread(m.warm.call_ms).median;
  state.counters["answer_MiB"] = answer_mib;
  state.counters["growth_per_byte"] = spread(m.warm.growth).median;
}
BENCHMARK(BM_LongConversation)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IdleMemory(benchmark::State& state) {
  VirtualDisplay display;
  std::vector<double> main_view, conversation_open, bare, bare_alone, ui_process, web_process, main_written,
      open_written, bare_written;
  std::vector<std::map<std::string, double>> kinds_main, kinds_open, kinds_bare;
  std::map<std::string, int> counts_main, counts_open, counts_bare;
  std::string load_before = quillora::bench::load_text();
  for (auto _ : state) {
    {
      Session s(display, 10000, true, true);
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
    BareFigures driven = bare_idle(display, true, &counts_bare);
    if (driven.pss <= 0) return state.SkipWithError("the bare window did not start under the driver");
    bare.push_back(driven.pss);
    bare_written.push_back(driven.written);
    kinds_bare.push_back(driven.kinds);
    bare_alone.push_back(bare_idle(display, false).pss);
    state.SetIterationTime(1);
  }
  std::printf("load before %s after %s; with the conversation open: UI process %.0f MiB, web processes %.0f MiB\n",
              load_before.c_str(), quillora::bench::load_text().c_str(), spread(ui_process).median,
              spread(web_process).median);
  std::printf("both under the driver (an automation session in each)\n");
  quillora::bench::report_ratio(state, "idle_signed_in_main_view", main_view, bare, "MiB");
  quillora::bench::report_ratio(state, "idle_10000_items_open", conversation_open, bare, "MiB");
  // Written memory alone (anonymous pages): what shared library pages cost depends on who else
  // maps them.
  quillora::bench::report_ratio(state, "idle_signed_in_written", main_written, bare_written, "MiB");
  quillora::bench::report_ratio(state, "idle_10000_items_open_written", open_written, bare_written, "MiB");
  print_kinds("program, signed in (PSS)", kinds_main, counts_main);
  print_kinds("program, 10,000 items open (PSS)", kinds_open, counts_open);
  print_kinds("bare, under the driver (PSS)", kinds_bare, counts_bare);
  auto alone = spread(bare_alone);
  std::printf("  bare without the driver (PSS): min %.1f median %.1f max %.1f MiB\n", alone.min, alone.median, alone.max);
}
BENCHMARK(BM_IdleMemory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
