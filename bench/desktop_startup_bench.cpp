// The desktop program under a private X display (Xvfb): time from process start to the splash
// window mapped and to the main window mapped (the page hands over by itself), and the
// proportional memory (PSS) of the program and of its web processes, idle with the main window
// open, beside a bare WebKitGTK window (one web view on about:blank) started in the same run.
//
// Windows are recognised from X map events of top-level windows whose _NET_WM_PID is the started
// process and whose WM_WINDOW_ROLE names them ("splashscreen", "main"): nothing polls the
// display, so the launch measured is not slowed, and a window that moves or resizes after it is
// mapped stays the window it is. Figures are medians over the runs.
#include <benchmark/benchmark.h>

#ifdef QT_BARE_WEBVIEW
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_tree.hpp"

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

// Map events of top-level windows on one display, with the role and process of each window.
class MapListener {
 public:
  explicit MapListener(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    role_ = XInternAtom(dpy_, "WM_WINDOW_ROLE", False);
    pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    XSync(dpy_, True);  // drop what happened before
  }
  ~MapListener() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Waits for the first map of a window with `role` whose process is `pid`; the time it arrived.
  std::optional<Clock::time_point> wait_for(const std::string& role, pid_t pid, Clock::time_point deadline) {
    for (;;) {
      if (auto it = seen_.find(role); it != seen_.end()) return it->second;
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != MapNotify) continue;
        auto now = Clock::now();
        if (window_pid(ev.xmap.window) != pid) continue;
        seen_.emplace(window_role(ev.xmap.window), now);  // the first map of each role counts
      }
      if (seen_.count(role)) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000)));
    }
  }
  void reset() { seen_.clear(); }

 private:
  std::string window_role(Window w) {
    XTextProperty prop{};
    std::string out;
    if (XGetTextProperty(dpy_, w, &prop, role_) && prop.value) {
      out.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
      XFree(prop.value);
    }
    return out;
  }
  pid_t window_pid(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t out = -1;
    if (XGetWindowProperty(dpy_, w, pid_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1 && format == 32)
      out = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
  }

  ::Display* dpy_;
  Atom role_ = 0, pid_ = 0;
  std::map<std::string, Clock::time_point> seen_;
};

using quillora::bench::pss_kb;

// The descendants of a process (the web and network processes), not the process itself.
std::set<pid_t> descendants(pid_t root) {
  auto tree = quillora::bench::process_tree(root);
  tree.erase(root);
  return tree;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One launch in a fresh home folder; ended and cleaned up on destruction.
struct Launch {
  pid_t pid = -1;
  fs::path home;
  Clock::time_point start;
  Launch(const std::string& program, const std::string& display) {
    char tmpl[] = "/tmp/qt-bench-XXXXXX";
    home = mkdtemp(tmpl);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    start = Clock::now();
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      setenv("DISPLAY", display.c_str(), 1);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Launch() {
    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // PSS of the process itself and of its descendants, in MiB, after it has idled a while.
  std::pair<double, double> idle_pss_mib() {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double web = 0;
    for (pid_t p : descendants(pid)) web += static_cast<double>(pss_kb(p));
    return {static_cast<double>(pss_kb(pid)) / 1024.0, web / 1024.0};
  }
};

void BM_DesktopStartUp(benchmark::State& state) {
  XServer display;
  MapListener listener(display.name);
  if (display.name.empty() || !listener.ok()) {
    state.SkipWithError("no X display (Xvfb)");
    return;
  }
  std::vector<double> splash_ms, main_ms, own_pss, web_pss, bare_ms, bare_own_pss, bare_web_pss;
  for (auto _ : state) {
    {
      listener.reset();
      Launch app(QT_EXECUTABLE, display.name);
      auto deadline = app.start + std::chrono::seconds(30);
      auto splash = listener.wait_for("splashscreen", app.pid, deadline);
      auto main = listener.wait_for("main", app.pid, deadline);
      if (!splash || !main) {
        state.SkipWithError("the windows were not mapped");
        break;
      }
      state.SetIterationTime(ms_between(app.start, *main) / 1000.0);
      splash_ms.push_back(ms_between(app.start, *splash));
      main_ms.push_back(ms_between(app.start, *main));
      auto [own, web] = app.idle_pss_mib();
      own_pss.push_back(own);
      web_pss.push_back(web);
    }
    {
      listener.reset();
      Launch bare(QT_BARE_WEBVIEW, display.name);
      auto shown = listener.wait_for("bare", bare.pid, bare.start + std::chrono::seconds(30));
      if (!shown) {
        state.SkipWithError("the bare web view was not mapped");
        break;
      }
      bare_ms.push_back(ms_between(bare.start, *shown));
      auto [own, web] = bare.idle_pss_mib();
      bare_own_pss.push_back(own);
      bare_web_pss.push_back(web);
    }
  }
  state.counters["splash_mapped_ms"] = median(splash_ms);
  state.counters["main_mapped_ms"] = median(main_ms);
  state.counters["pss_program_MiB"] = median(own_pss);
  state.counters["pss_web_MiB"] = median(web_pss);
  state.counters["bare_mapped_ms"] = median(bare_ms);
  state.counters["bare_pss_program_MiB"] = median(bare_own_pss);
  state.counters["bare_pss_web_MiB"] = median(bare_web_pss);
}
BENCHMARK(BM_DesktopStartUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

#else

void BM_DesktopStartUp(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("built without the window shell");
}
BENCHMARK(BM_DesktopStartUp)->Iterations(1);

#endif

}  // namespace

BENCHMARK_MAIN();
