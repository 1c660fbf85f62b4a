/*
 * Runs and observes the processes an end-to-end test needs: a private X server, a WebDriver
 * process and the program it launches. Helpers fork programs and read state from /proc, xwininfo
 * output, the driver's HTTP answers or SQLite. Each watch object enters one shared list when
 * constructed; a wait clears what the watches heard, polls, asks them why it can no longer succeed
 * and has them all report on failure. A driver client must find its port, then create a session,
 * before window and page calls make sense, and must end the session before its driver process
 * stops.
 */
#include "support/desktop_harness.hpp"
#include "support/x_frames.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <sqlite3.h>

extern char** environ;

namespace quillora::testing::e2e {

namespace {
// Goes through a map so that a name in `extra` replaces the inherited one instead of appearing
// twice in the result.
std::vector<std::string> merged_env(const Env& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives the name A and the
    // value "b=c".
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The loopback port a process listens on, read from its socket descriptors and the kernel's table
// of TCP sockets; 0 while it listens on none.
int listening_port(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // With the error code passed, a process that is already gone gives an empty range, and the
  // function ends up returning 0.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    // The link reads like "socket:[12345]": 8 characters before the inode and one after, so 14 - 9
    // = 5 characters are kept, "12345".
    if (!ec && target.string().starts_with("socket:[")) inodes.insert(target.string().substr(8, target.string().size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
    auto colon = local.find(':');
    // The address is in hexadecimal, as in "0100007F:1F90"; the part after the colon, 1F90, is
    // port 8080.
    if (colon != std::string::npos) return std::stoi(local.substr(colon + 1), nullptr, 16);
  }
  return 0;
}

// Runs a command found through PATH on the given display and returns what it printed. Its standard
// error and exit status are dropped, so a command that could not start looks like one that printed
// nothing.
std::string run_text(const std::vector<std::string>& argv, const std::string& display) {
  std::string cmd;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(pipefd[0]);
    ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The parent's write end is closed by now; otherwise the read below would never see the end of
  // the output. Reading comes before waitpid because a child with more output than the pipe holds
  // would block, and never exit, if nobody read it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return out;
}
}  // namespace

namespace {
// A static inside the function is built on first use, so the list exists whenever the first watch
// registers, even during static initialisation.
std::vector<WaitWatch*>& watches() {
  static std::vector<WaitWatch*> all;
  return all;
}

// The last `lines` lines of a text.
std::string tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  // Leaves out the final newline so that it does not count as a line. For "a\nb\nc\n" and 2 lines,
  // the search starts at 5, finds newlines at 3 and 1, and the result is "b\nc\n".
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t n = 0; n < lines && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
    // Fewer lines than asked for: the whole text is the answer.
    if (at == std::string::npos) return text;
  }
  return at == 0 ? text : text.substr(at + 1);
}

// Gives an empty string when the link cannot be read, for instance because the process has ended;
// that matches no real program path.
std::string exe_of(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}
}  // namespace

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces and parentheses, so the
    // last ')' marks its end. In "42 (a) b) S 7" the state S starts two characters after it,
    // followed by the parent 7.
    auto paren = stat.rfind(')');
    // A process that ended after the directory was listed leaves an empty text here and is
    // skipped.
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    // A zombie has already ended and only waits to be reaped, so it does not count as a child.
    if (parent == pid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

WaitWatch::WaitWatch() { watches().push_back(this); }

// The list holds bare pointers, so a watch has to leave it before its memory goes.
WaitWatch::~WaitWatch() { std::erase(watches(), this); }

void WaitWatch::begin_waits() {
  for (WaitWatch* w : watches()) w->begin_wait();
}

// Watches are asked in the order they registered, and the first reason ends the search.
std::string WaitWatch::any_gone() {
  for (WaitWatch* w : watches())
    if (std::string why = w->gone(); !why.empty()) return why;
  return {};
}

// The whole report is gathered before anything is written, so output that the watches cause
// meanwhile does not land in the middle of it.
void WaitWatch::report(const std::string& why) {
  std::ostringstream out;
  out << "==> a wait failed: " << why << "\n";
  // A copy: a report may not change the list, but a watch may not rely on it either.
  for (WaitWatch* w : std::vector<WaitWatch*>(watches())) out << w->seen() << "\n";
  std::cerr << out.str() << std::flush;
}

std::filesystem::path artifact_dir() {
  std::filesystem::path p = QT_ARTIFACT_DIR;
  std::filesystem::create_directories(p);
  return p;
}

// Assignment replaces values already in `env`, so a test that wants one of these services at
// another address has to set it after this call.
void point_services_at_nothing(Env& env) {
  for (const char* name :
       {"QUILLORA_BACKEND_URL", "QUILLORA_WEB_APP_URL", "QUILLORA_ANALYTICS_URL", "QUILLORA_ANTHROPIC_BASE_URL",
        "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL", "QUILLORA_GOOGLE_AUTH_URL",
        "QUILLORA_FEEDBACK_WEBHOOK_URL", "QUILLORA_UPDATE_URL", "QUILLORA_AVATAR_URL"})
    env[name] = "http://127.0.0.1:1";
}

// argv[0] must be a path, because execve does not search PATH. The child leads a process group of
// its own, which lets terminate() signal it together with the descendants that stay in that group.
Child::Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& log_base,
             const std::string& workdir)
    : out_(log_base.string() + ".out"), err_(log_base.string() + ".err") {
  // Built before the fork, so that the child only has to point at strings it already holds.
  auto envs = merged_env(env);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The logs are opened before the change of directory below, so a relative log path still
    // refers to the test's own working directory.
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Nothing else of the test goes with it: a mock server's listening socket held by the driver
    // would be taken for the driver's own port, and would outlive the mock.
    ::close_range(3, ~0U, 0);
    // Status 126 tells a working directory that could not be entered from 127, a program that
    // could not be executed.
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args, ev;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& kv : envs) ev.push_back(const_cast<char*>(kv.c_str()));
    ev.push_back(nullptr);
    ::execve(args[0], args.data(), ev.data());
    ::_exit(127);
  }
}

Child::~Child() { terminate(); }

std::string Child::seen() {
  std::ostringstream out;
  out << err_.filename().string() << " (pid " << pid_ << "): ";
  // This call comes before the use of status_: when it finds the process ended, it has also stored
  // the status that the other branch reads.
  if (running())
    out << "running";
  else
    out << "ended, status " << *status_;
  out << "; its last lines:\n" << tail(err(), 40);
  return out.str();
}

// Polls and reaps the process at most once; the stored status answers later calls, since waitpid
// cannot report the same child again.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is mapped the way shells do it, 128 plus the signal number: SIGKILL, 9,
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The clock is looked at only after waitpid, so even a timeout of zero asks about the process
    // once. running() relies on that.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Child::terminate() {
  // The guard matters for the negated pid below: -1 would turn into process 1, and 0 would signal
  // the test's own group. After a stored status the number may already belong to another process.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  // Gives the group five seconds to end by itself before SIGKILL; the second wait then reaps the
  // child.
  if (!wait(std::chrono::seconds(5))) {
    ::kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

std::string Child::out() const { return slurp(out_); }
std::string Child::err() const { return slurp(err_); }

// Returns only once the X server has announced its display number through the pipe, so a display
// with a name can be connected to at once. If the server cannot start, the name stays empty and
// ok() is false.
VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The write end of the pipe stays open across exec, and the server is told its descriptor
    // number as text.
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reading stops at the newline, so "99\n" becomes the name ":99". If the child exits without
  // writing, its end closes and the read ends with nothing collected.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // waitpid follows the signal so that no zombie is left and the server is gone when the
  // destructor returns.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::vector<XWindow> top_level_windows(const std::string& display, const std::string& title) {
  std::vector<XWindow> out;
  std::string tree = run_text({"xwininfo", "-root", "-children"}, display);
  // In a line such as `0x1e00003 "Title": ("a" "A")  800x600+10+20  +10+20` the groups are the id,
  // the title, width 800, height 600, x 10 and y 20. The minus signs allow windows placed partly
  // off the screen.
  std::regex line(R"re(^\s+(0x[0-9a-f]+) "([^"]*)":.*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s)re");
  std::istringstream in(tree);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line) || m[2] != title) continue;
    XWindow w;
    w.id = m[1];
    w.title = m[2];
    w.width = std::stoi(m[3]);
    w.height = std::stoi(m[4]);
    w.x = std::stoi(m[5]);
    w.y = std::stoi(m[6]);
    // The tree listing does not tell whether a window is mapped, so each match costs a second run.
    // A window that has vanished in between counts as not viewable.
    std::string info = run_text({"xwininfo", "-id", w.id}, display);
    w.viewable = info.find("Map State: IsViewable") != std::string::npos;
    out.push_back(w);
  }
  return out;
}

// A dimension that cannot be read stays 0, so {0, 0} means the display gave no usable answer.
std::pair<int, int> screen_size(const std::string& display) {
  std::string info = run_text({"xwininfo", "-root"}, display);
  std::smatch m;
  int w = 0, h = 0;
  if (std::regex_search(info, m, std::regex(R"(Width: (\d+))"))) w = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Height: (\d+))"))) h = std::stoi(m[1]);
  return {w, h};
}

WebDriver::WebDriver(const Env& env, const std::filesystem::path& log_base, const std::string& workdir) {
  // Port 0: the driver binds a port of the kernel's choosing, read back from its own socket.
  driver_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=0"}, env, log_base, workdir);
  int port = 0;
  bool up = eventually(
      [&] {
        // An ended driver also stops the wait with true; the check after the wait tells this case
        // from a driver that answered.
        if (!driver_->running()) return true;
        // Read again on every try: just after the fork the child still holds the test's own
        // listening sockets (a mock server's), until it runs the driver.
        port = listening_port(driver_->pid());
        if (port == 0) return false;
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/status");
        if (r && r->status == 200) return true;
        // Forgets a port that did not answer as a driver, so the next try starts afresh and a
        // timed-out wait leaves none behind.
        port = 0;
        return false;
      });
  if (up && port > 0 && driver_->running()) port_ = port;
}

// The session goes first because ending it takes a request to a driver that still runs.
WebDriver::~WebDriver() {
  end_session();
  driver_.reset();
}

// Returns the whole answer, and each call replaces last_error_, which gone() reads. Without a
// usable answer the result has an "error" member and no "value", so callers that index "value" get
// null.
Json WebDriver::request(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client c("127.0.0.1", port_);
  // A driver answers when the page has: its own script bound (the session's, set to the hang
  // guard) comes first, this one only ends a driver that hangs.
  auto guard = std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count();
  c.set_read_timeout(guard + 60, 0);
  c.set_connection_timeout(guard, 0);
  httplib::Result r = method == "GET"      ? c.Get(path)
                      : method == "DELETE" ? c.Delete(path)
                                           : c.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!r) {
    last_error_ = "no answer from the driver (" + httplib::to_string(r.error()) + ")";
    return Json{{"error", last_error_}};
  }
  // Parsing without exceptions marks bad input as discarded, so it can be reported like other
  // failures.
  auto j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded()) {
    last_error_ = "an answer of the driver that is no JSON: " + r->body.substr(0, 200);
    return Json{{"error", r->body}};
  }
  const Json* v = j.is_object() && j.contains("value") ? &j["value"] : nullptr;
  // A refusal such as {"value": {"error": "no such window", "message": "x"}} becomes "no such
  // window: x". The error code comes first because gone() compares prefixes; a successful answer
  // clears the text.
  last_error_ = v && v->is_object() && v->contains("error") && (*v)["error"].is_string()
                    ? (*v)["error"].get<std::string>() + ": " + v->value("message", "")
                    : "";
  return j;
}

std::string WebDriver::gone() {
  if (!driver_ || !driver_->running()) return "the driver has ended";
  // Before a session exists, only the end of the driver can make a wait hopeless.
  if (session_.empty()) return {};
  if (last_error_.starts_with("invalid session id")) return "the driver's session is gone (" + last_error_ + ")";
  if (last_error_.starts_with("no such window"))
    return "the window the test talks to has closed (" + last_error_ + ")";
  return {};
}

std::string WebDriver::seen() {
  std::ostringstream out;
  out << "the driver's session " << (session_.empty() ? "(none)" : session_);
  if (!driver_ || session_.empty()) return out.str();
  // Copied now because the requests further down overwrite last_error_.
  std::string error = last_error_;
  // The program under the driver (and the processes it started, the web processes among them).
  std::error_code ec;
  // Resolved to its canonical form, since the /proc link it is compared with names the real file
  // and not a symbolic link to it.
  const auto program = std::filesystem::weakly_canonical(QT_EXECUTABLE, ec).string();
  std::vector<int> programs;
  for (int pid : children_of(driver_->pid()))
    if (exe_of(pid) == program) programs.push_back(pid);
  if (programs.empty())
    out << "; the program does not run under the driver any more";
  else
    out << "; the program runs, pid " << programs[0];
  if (!error.empty()) out << "; the last answer was: " << error;
  // With the session or the driver gone, the questions below could bring no answer, so the report
  // ends here.
  if (error.starts_with("invalid session id") || !driver_->running()) return out.str();
  auto handles = request("GET", "/session/" + session_ + "/window/handles");
  out << "\nwindows: " << handles.value("value", Json()).dump();
  auto page = request("POST", "/session/" + session_ + "/execute/sync",
                      Json{{"script", "return [location.pathname, document.body ? document.body.innerText : null];"},
                           {"args", Json::array()}});
  std::string text = page.value("value", Json()).dump();
  if (text.size() > 3000) text = text.substr(0, 3000) + "...";
  out << "\nthe current window's page and text: " << text;
  last_error_ = error;  // the report does not change what the test's next wait sees
  return out.str();
}

bool WebDriver::new_session(const std::string& binary, const std::vector<std::string>& args) {
  Json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto r = request("POST", "/session", caps);
  // A refused session also carries a "value", but one that holds an error instead of a session id.
  if (!r.contains("value") || !r["value"].contains("sessionId")) return false;
  session_ = r["value"]["sessionId"].get<std::string>();
  // A script (a page call through invoke, say) may take as long as the page needs: the driver's
  // default of 30 s would fail a call that a loaded machine merely delays.
  auto guard = static_cast<int64_t>(kHangGuard.count());
  request("POST", "/session/" + session_ + "/timeouts", Json{{"script", guard}, {"pageLoad", guard}});
  return true;
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_);
  // Cleared so that a second call, such as the destructor's after a test ended the session itself,
  // does nothing.
  session_.clear();
}

// On failure this is the driver's error object or null instead of a list, which is why handle_of()
// checks that each entry is a string.
Json WebDriver::handles() { return request("GET", "/session/" + session_ + "/window/handles")["value"]; }

// Success is a "value" that is present and null. Both checks are needed, because a failed request
// has no "value" at all.
bool WebDriver::switch_to(const std::string& handle) {
  auto r = request("POST", "/session/" + session_ + "/window", Json{{"handle", handle}});
  return r.contains("value") && r["value"].is_null();
}

// A script that fails yields the driver's error object, so comparing the result with true also
// catches failures.
Json WebDriver::execute(const std::string& script, const Json& args) {
  return request("POST", "/session/" + session_ + "/execute/sync", Json{{"script", script}, {"args", args}})["value"];
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
  return request("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", args}})["value"];
}

Json WebDriver::rect() { return request("GET", "/session/" + session_ + "/window/rect")["value"]; }

void WebDriver::set_rect(int width, int height) {
  request("POST", "/session/" + session_ + "/window/rect", Json{{"width", width}, {"height", height}});
}

bool WebDriver::click(const std::string& css, const std::function<void()>& before) {
  // Screens draw their parts once their code and data have come, and redraw them as data arrive:
  // each try looks the element up again, so a click never goes to an element that is gone.
  return eventually([&] {
    if (before) before();
    auto found = request("POST", "/session/" + session_ + "/element", Json{{"using", "css selector"}, {"value", css}});
    if (!found.contains("value") || !found["value"].is_object() || found["value"].empty() ||
        found["value"].contains("error"))
      return false;
    // The answer maps one fixed identifier key to the element's id; taking the first value avoids
    // spelling out that key.
    std::string id = found["value"].begin().value().get<std::string>();
    auto r = request("POST", "/session/" + session_ + "/element/" + id + "/click", Json::object());
    // Anything but null, for example an element that is covered or was just replaced, makes the
    // wait look the element up and click again.
    return r.contains("value") && r["value"].is_null();
  });
}

bool WebDriver::keys(const std::string& text) {
  Json actions = Json::array();
  std::vector<std::string> held;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    std::string key = text.substr(i, n);
    i += n;
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    if (key == "\uE008" || key == "\uE009" || key == "\uE00A") held.push_back(key);
    else actions.push_back({{"type", "keyUp"}, {"value", key}});
  }
  // Released in the reverse order of pressing, as a hand would do.
  for (auto k = held.rbegin(); k != held.rend(); ++k) actions.push_back({{"type", "keyUp"}, {"value", *k}});
  Json body = {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
  auto r = request("POST", "/session/" + session_ + "/actions", body);
  // Releases whatever the driver still regards as pressed, so the next call starts with a clean
  // keyboard. The result comes from the request before it.
  request("DELETE", "/session/" + session_ + "/actions");
  return r.contains("value") && r["value"].is_null();
}

bool WebDriver::screenshot(const std::filesystem::path& file) {
  auto v = request("GET", "/session/" + session_ + "/screenshot")["value"];
  if (!v.is_string()) {
    std::cerr << "screenshot failed: " << v.dump() << std::endl;
    return false;
  }
  std::string b64 = v.get<std::string>();
  // Room for 3 bytes per 4 characters, plus 3 spare bytes.
  std::string bytes(b64.size() * 3 / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  // The decoder counts padding as zero bytes. Eight characters ending in "==" decode to 6 bytes,
  // of which 2 are cut off, leaving 4.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  bytes.resize(static_cast<size_t>(n) - pad);
  std::ofstream(file, std::ios::binary) << bytes;
  // The file is written in any case; the result tells whether its content starts with the PNG
  // signature.
  return bytes.starts_with("\x89PNG");
}

// Success and rejection both call `done`; otherwise the script would hang until its time-out. An
// undefined result is turned into null, because JSON would drop the "ok" member that callers look
// for.
Json WebDriver::invoke(const std::string& cmd, const Json& args) {
  return execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__QUILLORA__.invoke(arguments[0], arguments[1]).then(v => done({ok: v === undefined ? null : v}),"
      " e => done({error: String(e)}));",
      Json::array({cmd, args}));
}

// Finding a page means switching to each window in turn, so the driver stays on the match, or on
// the last window it could switch to when none matches.
std::string WebDriver::handle_of(const std::string& path) {
  for (const auto& h : handles()) {
    if (!h.is_string() || !switch_to(h.get<std::string>())) continue;
    auto p = execute("return location.pathname;");
    if (p.is_string() && p.get<std::string>() == path) return h.get<std::string>();
  }
  return {};
}

std::filesystem::path test_log_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Falls back to a fixed folder name, because GoogleTest has no current test during suite set-up,
  // for example.
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-a-test";
  return artifact_dir() / "logs" / name;
}

std::string DisplayWatch::seen() {
  std::ostringstream out;
  out << "the display's top-level windows:";
  std::string tree = run_text({"xwininfo", "-root", "-children"}, display_);
  std::regex line(R"re(^\s+(0x[0-9a-f]+) "([^"]*)":)re");
  std::istringstream in(tree);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    bool viewable = run_text({"xwininfo", "-id", m[1]}, display_).find("Map State: IsViewable") != std::string::npos;
    out << " \"" << m[2] << "\"" << (viewable ? "" : " (not shown)") << ";";
  }
  if (auto picture = screen_picture(display_)) {
    // The counter goes up before use, so the first picture is screen-1.png and a later failed wait
    // does not overwrite it.
    auto file = test_log_dir() / ("screen-" + std::to_string(++pictures_) + ".png");
    if (picture->save_png(file)) out << " the screen: " << file.string();
  }
  return out.str();
}

void keep_logs(const std::filesystem::path& folder) {
  // The logs join what the test kept there already (pictures of the screen of a failed wait).
  auto into = test_log_dir();
  std::error_code ec;
  std::filesystem::create_directories(into, ec);
  // Looks only at files directly in `folder`. Errors go into `ec`, so a file that cannot be copied
  // does not fail the test.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    auto ext = entry.path().extension();
    if (entry.is_regular_file(ec) && (ext == ".err" || ext == ".out"))
      std::filesystem::copy_file(entry.path(), into / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
  }
}

namespace {
sqlite3* open_db(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
    sqlite3_close(h);
    return nullptr;
  }
  // The program may hold the write lock at this moment; SQLite retries for up to 5 seconds before
  // it reports the database as busy.
  sqlite3_busy_timeout(h, 5000);
  return h;
}
bool run(sqlite3* h, const std::string& sql, std::string* error) {
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK && error) *error = err ? err : sqlite3_errmsg(h);
  // The message belongs to SQLite, so it is freed here after the copy above; freeing null does
  // nothing.
  sqlite3_free(err);
  return rc == SQLITE_OK;
}
}  // namespace

bool exec_sql(const std::filesystem::path& db, const std::string& sql, std::string* error) {
  sqlite3* h = open_db(db);
  if (!h) return false;
  bool ok = run(h, sql, error);
  sqlite3_close(h);
  return ok;
}

bool seed_conversation_items(const std::filesystem::path& db, int64_t conversation, int count, std::string* error) {
  sqlite3* h = open_db(db);
  if (!h) return false;
  // One transaction makes the items appear together. After any failure COMMIT is skipped, and
  // closing the connection rolls back what was inserted.
  bool ok = run(h, "BEGIN", error);
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(h,
                                "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
                                "content, created_at) VALUES (?1, ?2, ?3, ?4, ?5, '2025-06-01T12:00:00+00:00')",
                                -1, &st, nullptr) == SQLITE_OK;
  for (int i = 1; ok && i <= count; ++i) {
    // Odd numbers are the user's: item 1 is a question, item 2 its answer, and so on.
    bool user = i % 2 == 1;
    std::string id = "seed_" + std::to_string(i);
    std::string n = std::to_string(i);
    std::string text = user ? "Question number " + n + ": how does this part work?"
                            : "Answer **" + n + "**: it reads the list, then\n\n- sorts it\n- shows it\n\n" +
                                  "`inline code` and a [link](https://example.com/" + n + ").";
    // SQLite copies this string, because the binding outlasts the loop's local variable; the role
    // below is a literal and needs no copy.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, conversation);
    sqlite3_bind_text(st, 3, user ? "user" : "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, i);
    sqlite3_bind_text(st, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    if (!ok && error) *error = sqlite3_errmsg(h);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  // Finalized before the connection is closed, since sqlite3_close refuses while a statement is
  // still open.
  sqlite3_finalize(st);
  ok = ok && run(h, "COMMIT", error);
  sqlite3_close(h);
  return ok;
}

pid_t running_instance(const TempHome& home) {
  auto path = home.root() / "run" / "com.quillora.tallisen" / "instance.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies one byte less than fits, so the zeroed structure keeps its terminating null.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a Unix socket the kernel reports the process that called listen, so no message has to be
    // exchanged. A leftover socket file without a listener refuses the connection, and -1 remains.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

// A process that is gone has no stat file, so the text is empty and the result false. Otherwise
// the state letter stands two characters after the last ')'.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

}  // namespace quillora::testing::e2e
