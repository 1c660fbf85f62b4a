// The desktop program under a private X display (Xvfb), launch by launch interleaved with a bare
// WebKitGTK window: one web view on a trivial page, shown at once before its page loads (as the
// program's splash window is) and drawing as the program draws on this machine (without
// composition where GL is software only):
// - exec -> splash window mapped, beside exec -> the bare window mapped;
// - the splash window's frames from its map to the hand-over: whether its first frame shows the
//   logo, when the logo first shows, and how many frames after that show no logo;
// - exec -> the main page's first content painted (a frame that is not one flat colour), beside
//   exec -> the bare page loaded (its load's end, as the bare window reports it) and beside exec ->
//   the bare page's first content painted;
// - idle memory (PSS) of the whole process tree with the first screen up, beside the bare window's,
//   process by process (the UI process, the web processes, the network process); and the memory the
//   processes have written (their anonymous pages) alone, which does not change with the other
//   processes on the machine that map the same libraries;
// - the same launch signed in: a local user past the first-run steps with a stored API key (made
//   once through the headless bridge, its data folder copied for each launch), whose start ends in
//   the main view: exec -> the main view's first content beside exec -> the bare page loaded, and
//   its idle memory beside the bare window's, process by process.
// Every launch of the program finds the outside services' addresses pointing at a closed port on
// the loopback, so that no start waits on the network (the bare page asks for nothing outside).
// QT_BENCH_PROGRAM names another build of the program to measure instead of this one (a build of
// an earlier commit, run beside the same bare window).
//
// Windows are recognised from X map events of top-level windows whose _NET_WM_PID is the started
// process and whose WM_WINDOW_ROLE names them ("splashscreen", "main", "bare"); their frames from
// X damage events, each damaged frame read back. Each figure is printed with its median and the
// ratio to the bare window of the same run (min, median, max), and the load of the machine.
#include <benchmark/benchmark.h>

#ifdef QT_BARE_WEBVIEW
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include "support/x_frames.hpp"
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/drawing_mode.hpp"
#include "support/process_tree.hpp"
#include "support/ratios.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifdef QT_BARE_WEBVIEW

struct XServer {
  pid_t pid = -1;
  std::string name;
  XServer() {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(p[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    char c;
    std::string n;
    while (read(p[0], &c, 1) == 1 && c != '\n') n += c;
    close(p[0]);
    if (!n.empty()) name = ":" + n;
  }
  ~XServer() {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
};

// What a frame must show to count.
enum class Look { Content, Logo };

// Map events and painted frames of the top-level windows of one process.
class FrameWatcher {
 public:
  explicit FrameWatcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // A window may be gone by the time its map event is read: such errors are not fatal here.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    if (!dpy_) return;
    int error_base = 0;
    if (!XDamageQueryExtension(dpy_, &damage_event_, &error_base)) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return;
    }
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, True);
  }
  ~FrameWatcher() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Starts over for a new process; `looks` names what each role's first frame must show. The
  // frames of the roles in `logged` are all kept (when each came, and whether it shows what its role
  // looks for), from the map until the window is unmapped.
  void reset(pid_t pid, std::map<std::string, Look> looks, std::set<std::string> logged = {}) {
    for (auto& [w, d] : damages_) XDamageDestroy(dpy_, d);
    damages_.clear();
    roles_.clear();
    mapped_.clear();
    painted_.clear();
    frames_.clear();
    unmapped_.clear();
    looks_ = std::move(looks);
    logged_ = std::move(logged);
    pid_wanted_ = pid;
  }

  struct Seen {
    Clock::time_point when;
    bool shows = false;
  };
  // The frames of a logged role, the one at its map first.
  const std::vector<Seen>& frames(const std::string& role) { return frames_[role]; }

  std::optional<Clock::time_point> mapped(const std::string& role, Clock::time_point deadline) {
    return wait(mapped_, role, deadline);
  }
  std::optional<Clock::time_point> painted(const std::string& role, Clock::time_point deadline) {
    return wait(painted_, role, deadline);
  }
  // Handles what has arrived until `deadline`, without waiting for anything in particular.
  void pump_until(Clock::time_point deadline) {
    while (Clock::now() < deadline) step(deadline);
  }

 private:
  std::optional<Clock::time_point> wait(std::map<std::string, Clock::time_point>& seen, const std::string& role,
                                        Clock::time_point deadline) {
    for (;;) {
      if (auto it = seen.find(role); it != seen.end()) return it->second;
      if (Clock::now() >= deadline) return std::nullopt;
      step(deadline);
    }
  }

  void step(Clock::time_point deadline) {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      auto now = Clock::now();
      if (ev.type == MapNotify) {
        Window w = ev.xmap.window;
        if (window_pid(w) != pid_wanted_) continue;
        std::string role = window_role(w);
        if (!looks_.count(role) || mapped_.count(role)) continue;
        mapped_.emplace(role, now);
        roles_[w] = role;
        damages_[w] = XDamageCreate(dpy_, w, XDamageReportNonEmpty);
        look_at(w, now);  // what the window shows at its map
      } else if (ev.type == damage_event_ + XDamageNotify) {
        auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
        XDamageSubtract(dpy_, d->damage, None, None);
        look_at(d->drawable, now);
      } else if (ev.type == UnmapNotify || ev.type == DestroyNotify) {
        Window w = ev.type == UnmapNotify ? ev.xunmap.window : ev.xdestroywindow.window;
        if (auto r = roles_.find(w); r != roles_.end()) unmapped_.insert(r->second);
        if (auto it = damages_.find(w); it != damages_.end()) {
          if (ev.type == UnmapNotify) XDamageDestroy(dpy_, it->second);
          damages_.erase(it);
        }
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
  }

  void look_at(Window w, Clock::time_point when) {
    auto role_it = roles_.find(w);
    if (role_it == roles_.end()) return;
    bool logged = logged_.count(role_it->second) && !unmapped_.count(role_it->second);
    if (painted_.count(role_it->second) && !logged) return;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return;
    XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return;
    bool shows = looks_[role_it->second] == Look::Logo ? shows_logo(img, a.width, a.height)
                                                        : shows_content(img, a.width, a.height);
    XDestroyImage(img);
    if (logged) frames_[role_it->second].push_back({when, shows});
    if (shows) painted_.emplace(role_it->second, when);
  }
  static bool shows_content(XImage* img, int w, int h) {
    unsigned long first = XGetPixel(img, 0, 0);
    for (int y = 0; y < h; y += 3)
      for (int x = 0; x < w; x += 3)
        if (XGetPixel(img, x, y) != first) return true;
    return false;
  }
  static bool shows_logo(XImage* img, int w, int h) {
    int hits = 0;
    for (int y = h / 2 - 80; y < h / 2 + 80; ++y)
      for (int x = w / 2 - 80; x < w / 2 + 80; ++x) {
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        unsigned long p = XGetPixel(img, x, y);
        int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff), b = static_cast<int>(p & 0xff);
        if (std::abs(r - 0x69) < 24 && std::abs(g - 0x61) < 24 && std::abs(b - 0xEB) < 24) ++hits;
      }
    return hits > 200;
  }
  std::string window_role(Window w) { return quillora::testing::e2e::window_role(dpy_, w); }
  pid_t window_pid(Window w) { return quillora::testing::e2e::window_pid(dpy_, w); }

  ::Display* dpy_;
  int damage_event_ = 0;
  pid_t pid_wanted_ = -1;
  std::map<std::string, Look> looks_;
  std::map<Window, std::string> roles_;
  std::map<Window, Damage> damages_;
  std::map<std::string, Clock::time_point> mapped_, painted_;
  std::set<std::string> logged_, unmapped_;
  std::map<std::string, std::vector<Seen>> frames_;
};

// The outside services' addresses, each pointed at a closed port of the loopback.
constexpr const char* kServices[] = {"QUILLORA_BACKEND_URL",        "QUILLORA_WEB_APP_URL",     "QUILLORA_ANALYTICS_URL",
                                     "QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL",
                                     "QUILLORA_GOOGLE_AUTH_URL",    "QUILLORA_FEEDBACK_WEBHOOK_URL",
                                     "QUILLORA_UPDATE_URL",         "QUILLORA_AVATAR_URL"};

// In a started child: `home` is the home and every data folder, and the outside services point at
// a closed port.
void enter_home(const fs::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  for (const char* name : kServices) setenv(name, "http://127.0.0.1:1", 1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One launch in a fresh home folder; ended and cleaned up on destruction. With `read_out`, its
// standard output comes to a pipe, read with `out_line`.
struct Launch {
  pid_t pid = -1;
  fs::path home;
  Clock::time_point start;
  int out = -1;
  // `from`: a home folder whose contents the launch's home starts with.
  Launch(const std::string& program, const std::string& display, bool read_out = false, const fs::path& from = {}) {
    char tmpl[] = "/tmp/qt-bench-XXXXXX";
    home = mkdtemp(tmpl);
    if (!from.empty()) fs::copy(from, home, fs::copy_options::recursive);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    int p[2] = {-1, -1};
    if (read_out && pipe2(p, O_CLOEXEC) != 0) p[0] = p[1] = -1;
    start = Clock::now();
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(p[1] >= 0 ? p[1] : null, 1);
      dup2(null, 2);
      enter_home(home);
      setenv("DISPLAY", display.c_str(), 1);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (p[1] >= 0) close(p[1]);
    out = p[0];
  }
  ~Launch() {
    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    if (out >= 0) close(out);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // The next line of the launch's standard output that starts with `prefix`, when one comes before
  // `deadline`.
  std::optional<std::string> out_line(const std::string& prefix, Clock::time_point deadline) {
    for (;;) {
      for (size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out < 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string buffered;

  // Memory the whole process tree has written (its anonymous pages), in MiB.
  double tree_written_mib() {
    double kb = 0;
    for (pid_t p : quillora::bench::process_tree(pid)) kb += static_cast<double>(quillora::bench::written_kb(p));
    return kb / 1024.0;
  }
  // PSS of the whole process tree in MiB, and of its processes by the file each runs (with the
  // memory each kind has written beside it, under "<kind> written").
  double tree_pss_mib(std::map<std::string, double>* by_kind = nullptr) {
    double kb = 0;
    for (pid_t p : quillora::bench::process_tree(pid)) {
      double k = static_cast<double>(quillora::bench::pss_kb(p));
      kb += k;
      if (!by_kind) continue;
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename().string();
      std::string kind = p == pid ? std::string("UI process") : exe.empty() ? std::string("other") : exe;
      (*by_kind)[kind] += k / 1024.0;
      (*by_kind)[kind + " written"] += static_cast<double>(quillora::bench::written_kb(p)) / 1024.0;
    }
    return kb / 1024.0;
  }
};

// Monotonic nanoseconds as written by the bare window, as a time point of the same clock.
std::optional<Clock::time_point> monotonic_time(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(std::stoll(*ns)));
}

void print_spread(const char* name, const std::vector<double>& v, const char* unit) {
  auto s = quillora::bench::spread(v);
  std::printf("%-34s min %.1f median %.1f max %.1f %s (%zu launches)\n", name, s.min, s.median, s.max, unit, v.size());
}

// The program measured: QT_BENCH_PROGRAM when set, else this build's.
std::string measured_program() {
  const char* other = std::getenv("QT_BENCH_PROGRAM");
  return other && *other ? other : QT_EXECUTABLE;
}

// One launch of the program, from its exec until it has idled with its first screen up.
struct ProgramRun {
  double splash_mapped = 0, main_mapped = 0, main_content = 0, tree_pss = 0, tree_written = 0;
  std::map<std::string, double> kinds;
  // The splash's frames up to the hand-over (the main window's map).
  bool logo_at_map = false;
  std::optional<double> logo_after_map;  // ms from the map to the first frame with the logo
  int blank_after_logo = 0;              // frames without the logo after it
};

std::optional<ProgramRun> run_program(FrameWatcher& watcher, const std::string& display, const fs::path& from = {}) {
  Launch app(measured_program(), display, false, from);
  watcher.reset(app.pid, {{"splashscreen", Look::Logo}, {"main", Look::Content}}, {"splashscreen"});
  auto deadline = app.start + std::chrono::seconds(60);
  auto splash = watcher.mapped("splashscreen", deadline);
  auto main = watcher.mapped("main", deadline);
  auto main_frame = watcher.painted("main", deadline);
  if (!splash || !main || !main_frame) return std::nullopt;
  ProgramRun run;
  std::optional<Clock::time_point> first_logo;
  const auto& frames = watcher.frames("splashscreen");
  for (const auto& f : frames) {
    if (f.when > *main) break;
    if (f.shows && !first_logo) first_logo = f.when;
    if (!f.shows && first_logo) ++run.blank_after_logo;
  }
  if (first_logo) run.logo_after_map = ms_between(*splash, *first_logo);
  run.logo_at_map = !frames.empty() && frames.front().shows;
  run.splash_mapped = ms_between(app.start, *splash);
  run.main_mapped = ms_between(app.start, *main);
  run.main_content = ms_between(app.start, *main_frame);
  watcher.pump_until(Clock::now() + std::chrono::seconds(3));
  run.tree_pss = app.tree_pss_mib(&run.kinds);
  run.tree_written = app.tree_written_mib();
  return run;
}

// A home folder with a local user past the first-run steps and an API key stored, made through the
// program's headless bridge: a launch on a copy of it restores the user and opens the main view.
struct SignedInHome {
  fs::path root;
  std::string error;
  SignedInHome() {
    char tmpl[] = "/tmp/qt-bench-signed-in-XXXXXX";
    root = mkdtemp(tmpl);
    const std::string input =
        R"({"id":1,"cmd":"create_onboarding_user","args":{"name":"Bench","email":"bench@example.com"}})" "\n"
        R"({"id":2,"cmd":"update_user_display_name","args":{"displayName":"Bench"}})" "\n"
        R"({"id":3,"cmd":"set_llm_api_key","args":{"provider":"anthropic","apiKey":"sk-ant-api03-bench-key-of-the-start-up-bench"}})" "\n"
        R"({"id":4,"cmd":"create_help_desk_for_current_user","args":{}})" "\n"
        R"({"id":5,"cmd":"complete_onboarding","args":{}})" "\n";
    std::string program = measured_program();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error = "no pipe";
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      enter_home(root);
      execl(program.c_str(), program.c_str(), "--headless", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) error = "the bridge took no input";
    close(in[1]);
    std::string answers;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) answers.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    for (int id = 1; id <= 5 && error.empty(); ++id)
      if (answers.find("{\"id\":" + std::to_string(id) + ",\"ok\"") == std::string::npos)
        error = "signing in through the headless bridge failed: " + answers.substr(0, 400);
  }
  ~SignedInHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void print_kinds(const char* side, const std::map<std::string, std::vector<double>>& kinds) {
  std::printf("  %s:", side);
  for (auto& [k, v] : kinds) std::printf("  %s %.1f MiB (%zu)", k.c_str(), quillora::bench::spread(v).median, v.size());
  std::printf("\n");
}

void BM_DesktopStartUp(benchmark::State& state) {
  XServer display;
  FrameWatcher watcher(display.name);
  if (display.name.empty() || !watcher.ok()) {
    state.SkipWithError("no X display (Xvfb with the damage extension)");
    return;
  }
  SignedInHome signed_in;
  if (!signed_in.error.empty()) {
    state.SkipWithError(signed_in.error.c_str());
    return;
  }
  std::string load_before = quillora::bench::load_text();
  std::vector<double> splash_mapped, splash_logo_after_map, splash_blank_after_logo, main_mapped, main_painted, pss, written;
  std::vector<double> in_mapped, in_painted, in_pss, in_written;
  std::vector<double> bare_mapped, bare_loaded, bare_painted, bare_pss, bare_written;
  std::map<std::string, std::vector<double>> app_kinds, in_kinds, bare_kinds;
  int launches = 0, splash_logo_shown = 0, logo_at_map = 0, logo_in_every_frame = 0;
  for (auto _ : state) {
    auto first = run_program(watcher, display.name);
    auto again = first ? run_program(watcher, display.name, signed_in.root) : std::nullopt;
    if (!first || !again) {
      state.SkipWithError("the program's windows were not mapped and painted");
      break;
    }
    ++launches;
    if (first->logo_after_map) {
      ++splash_logo_shown;
      splash_logo_after_map.push_back(*first->logo_after_map);
      splash_blank_after_logo.push_back(first->blank_after_logo);
    }
    if (first->logo_at_map) ++logo_at_map;
    if (first->logo_at_map && first->blank_after_logo == 0) ++logo_in_every_frame;
    state.SetIterationTime(first->main_content / 1000.0);
    std::map<std::string, double> b_kinds;
    {
      Launch bare(QT_BARE_WEBVIEW, display.name, true);
      watcher.reset(bare.pid, {{"bare", Look::Content}});
      auto deadline = bare.start + std::chrono::seconds(60);
      auto mapped = watcher.mapped("bare", deadline);
      auto frame = watcher.painted("bare", deadline);
      auto loaded = monotonic_time(bare.out_line("loaded ", deadline));
      if (!mapped || !frame || !loaded) {
        state.SkipWithError("the bare web view was not mapped, loaded and painted");
        break;
      }
      watcher.pump_until(Clock::now() + std::chrono::seconds(3));
      bare_mapped.push_back(ms_between(bare.start, *mapped));
      bare_loaded.push_back(ms_between(bare.start, *loaded));
      bare_painted.push_back(ms_between(bare.start, *frame));
      bare_pss.push_back(bare.tree_pss_mib(&b_kinds));
      bare_written.push_back(bare.tree_written_mib());
    }
    splash_mapped.push_back(first->splash_mapped);
    main_mapped.push_back(first->main_mapped);
    main_painted.push_back(first->main_content);
    pss.push_back(first->tree_pss);
    written.push_back(first->tree_written);
    in_mapped.push_back(again->main_mapped);
    in_painted.push_back(again->main_content);
    in_pss.push_back(again->tree_pss);
    in_written.push_back(again->tree_written);
    for (auto& [k, v] : first->kinds) app_kinds[k].push_back(v);
    for (auto& [k, v] : again->kinds) in_kinds[k].push_back(v);
    for (auto& [k, v] : b_kinds) bare_kinds[k].push_back(v);
  }
  using quillora::bench::report_ratio;
  for (size_t i = 0; i < main_painted.size() && i < bare_loaded.size(); ++i)
    std::printf("launch %zu: splash mapped %.0f ms (bare %.0f), main mapped %.0f, main content %.0f (bare loaded %.0f,"
                " its content %.0f); signed in: main mapped %.0f, content %.0f\n",
                i + 1, splash_mapped[i], bare_mapped[i], main_mapped[i], main_painted[i], bare_loaded[i], bare_painted[i],
                in_mapped[i], in_painted[i]);
  std::printf("load before %s, after %s; %d launches, each beside a bare window shown at once%s\n", load_before.c_str(),
              quillora::bench::load_text().c_str(), launches,
              quillora::shell::gl_is_software_only() ? ", both drawing without composition and leaving out the GL set-up (GL is software only here)"
                                                     : ", both composited");
  report_ratio(state, "splash_mapped_vs_bare_mapped", splash_mapped, bare_mapped, "ms");
  std::printf("splash frames up to the hand-over: the logo at the map in %d of %d launches, shown at all in %d, "
              "in every frame from the map on in %d\n",
              logo_at_map, launches, splash_logo_shown, logo_in_every_frame);
  print_spread("  map -> first frame with the logo", splash_logo_after_map, "ms");
  print_spread("  frames without it after it", splash_blank_after_logo, "frames");
  report_ratio(state, "main_content_vs_bare_loaded", main_painted, bare_loaded, "ms");
  report_ratio(state, "main_content_vs_bare_content", main_painted, bare_painted, "ms");
  report_ratio(state, "main_mapped_vs_bare_loaded", main_mapped, bare_loaded, "ms");
  report_ratio(state, "idle_tree_pss_vs_bare", pss, bare_pss, "MiB");
  report_ratio(state, "idle_tree_written_vs_bare", written, bare_written, "MiB");
  report_ratio(state, "signed_in_content_vs_bare_loaded", in_painted, bare_loaded, "ms");
  report_ratio(state, "signed_in_tree_pss_vs_bare", in_pss, bare_pss, "MiB");
  report_ratio(state, "signed_in_tree_written_vs_bare", in_written, bare_written, "MiB");
  print_kinds("program, first start", app_kinds);
  print_kinds("program, signed in  ", in_kinds);
  print_kinds("bare                ", bare_kinds);
  state.counters["splash_logo_shown_launches"] = splash_logo_shown;
  state.counters["splash_logo_at_map_launches"] = logo_at_map;
}
BENCHMARK(BM_DesktopStartUp)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

#else

void BM_DesktopStartUp(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("built without the window shell");
}
BENCHMARK(BM_DesktopStartUp)->Iterations(1);

#endif

}  // namespace

BENCHMARK_MAIN();
