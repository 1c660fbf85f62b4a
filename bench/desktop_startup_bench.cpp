// The desktop program under a private X display (Xvfb): time from process start to the splash
// window shown and to the main window shown (the page hands over by itself), and the resident
// memory of the program with all its web processes, idle with the main window open.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string capture(const std::vector<std::string>& argv, const std::string& display) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(p[0]);
    setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st;
  waitpid(pid, &st, 0);
  return out;
}

// Viewable top-level windows titled "Quillora Tallisen", with their sizes.
std::vector<std::string> shown_windows(const std::string& display) {
  std::vector<std::string> out;
  std::istringstream tree(capture({"xwininfo", "-root", "-children"}, display));
  std::string line;
  while (std::getline(tree, line)) {
    if (line.find("\"Quillora Tallisen\"") == std::string::npos) continue;
    std::istringstream ls(line);
    std::string id;
    ls >> id;
    if (capture({"xwininfo", "-id", id}, display).find("IsViewable") != std::string::npos) out.push_back(line);
  }
  return out;
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// The process and every descendant (the web and network processes).
long tree_rss_kb(pid_t root) {
  long total = 0;
  for (pid_t p : quillora::bench::process_tree(root)) total += rss_kb(p);
  return total;
}

struct Display {
  pid_t pid = -1;
  std::string name;
  Display() {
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
    name = ":" + n;
  }
  ~Display() {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
};

void BM_DesktopStartUp(benchmark::State& state) {
  Display display;
  double splash_ms = 0, main_ms = 0, rss_mb = 0;
  int runs = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/qt-bench-XXXXXX";
    fs::path home = mkdtemp(tmpl);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    auto start = Clock::now();
    pid_t pid = fork();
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
      setenv("DISPLAY", display.name.c_str(), 1);
      execl(QT_EXECUTABLE, QT_EXECUTABLE, static_cast<char*>(nullptr));
      _exit(127);
    }
    auto deadline = start + std::chrono::seconds(30);
    std::optional<double> splash, main;
    std::string splash_line;  // the first window shown is the splash window
    while (Clock::now() < deadline && !main) {
      auto shown = shown_windows(display.name);
      auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      bool splash_up = false, main_up = false;
      if (splash_line.empty() && shown.size() == 1) splash_line = shown[0];
      for (const auto& w : shown) {
        if (w == splash_line)
          splash_up = true;
        else
          main_up = true;
      }
      if (splash_up && !splash) splash = ms;
      if (main_up && !splash_up) main = ms;
    }
    state.SetIterationTime(main.value_or(30000) / 1000.0);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle with the main window open
    splash_ms += splash.value_or(0);
    main_ms += main.value_or(0);
    rss_mb += static_cast<double>(tree_rss_kb(pid)) / 1024.0;
    ++runs;
    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    if (!splash || !main) state.SkipWithError("the windows did not appear");
  }
  state.counters["splash_shown_ms"] = splash_ms / runs;
  state.counters["main_shown_ms"] = main_ms / runs;
  state.counters["idle_rss_MiB"] = rss_mb / runs;
}
BENCHMARK(BM_DesktopStartUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
