/*
 * Runs the program as a headless child and talks to it in JSON, one object per line, over its
 * stdin and stdout. A call sends a request with a fresh id and reads until the answer with that id
 * arrives. Lines read on the way are kept in events or answers, so waits may be made in another
 * order than the lines came in. Stderr normally goes to a temporary file, which needs no draining
 * while the child runs. Closing stdin asks the child to end, and the destructor kills whatever is
 * still running.
 */
#include "support/bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quillora::testing {

BridgeProcess::BridgeProcess(const std::map<std::string, std::string>& env, const std::string& workdir,
                             bool stderr_reader_gone) {
  // Going through a map lets the given values replace inherited ones, with each name passed once.
  // The split is at the first '=', so a value may contain more of them.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings, which must not change or go away before the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child held the write end of its
  // own stdin, closing ours would never give it end of file. The copies made by dup2 do not carry
  // the flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  char tmpl[] = "/tmp/qt-bridge-err-XXXXXX";
  int err_fd = mkstemp(tmpl);
  err_path_ = tmpl;
  if (stderr_reader_gone) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // With the read end closed, whatever the child writes to stderr fails with a broken pipe. The
    // temporary file stays empty in this mode.
    close(err_pipe[0]);
    close(err_fd);
    err_fd = err_pipe[1];
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  std::string exe = QT_EXECUTABLE;
  std::string flag = "--headless";
  char* argv[] = {exe.data(), flag.data(), nullptr};
  // The child starts with SIGPIPE at its default action, as from a shell, even though this test
  // process ignores it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies. While the parent kept the write end of stdout open, read_line
  // could not see end of file after the child's death.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_fd);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // Writing to a child that has died then returns an error, which send_raw turns into an
  // exception, instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);
}

BridgeProcess::~BridgeProcess() {
  if (in_fd_ >= 0) close(in_fd_);
  // pid_ is -1 once the child has been reaped, which keeps the signal from reaching an unrelated
  // process that was given the same number.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  std::filesystem::remove(err_path_);
}

void BridgeProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void BridgeProcess::send_raw(const std::string& line) {
  std::string l = line + "\n";
  size_t off = 0;
  // A pipe may take only part of a long line, so the rest is sent from where the last write
  // stopped.
  while (off < l.size()) {
    ssize_t w = write(in_fd_, l.data() + off, l.size() - off);
    if (w <= 0) throw std::runtime_error("write to bridge failed");
    off += static_cast<size_t>(w);
  }
}

void BridgeProcess::send(const Json& request) { send_raw(request.dump()); }

BridgeProcess::Json BridgeProcess::call(const std::string& cmd, const Json& args, const std::string& window) {
  Json id = next_id_++;
  Json req = {{"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}};
  send(req);
  auto a = wait_answer(id);
  if (!a) throw std::runtime_error("no answer for " + cmd + "; stderr:\n" + stderr_text());
  return *a;
}

// Gives the next complete line, or nothing on timeout or end of file. One read may bring several
// lines or half of one: from '{"id":1}', a newline and '{"ev', the first is returned and the rest
// waits in buffer_.
std::optional<BridgeProcess::Json> BridgeProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return Json::parse(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll goes back to the top, where the fixed deadline decides
    // whether to go on.
    if (n <= 0) continue;
    char buf[65536];
    ssize_t r = read(out_fd_, buf, sizeof buf);
    if (r <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(r));
  }
}

std::optional<BridgeProcess::Json> BridgeProcess::wait_for(bool want_event, const Json& key,
                                                           std::chrono::milliseconds timeout) {
  auto& kept = want_event ? events : answers;
  const char* field = want_event ? "event" : "id";
  // Lines set aside by earlier waits are searched first, oldest first, and a match is removed so
  // that it is handed out once.
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if ((*it)[field] == key) {
      Json found = *it;
      kept.erase(it);
      return found;
    }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    bool is_event = line->contains("event");
    if (is_event == want_event && (*line)[field] == key) return line;
    (is_event ? events : answers).push_back(*line);
  }
}

std::optional<BridgeProcess::Json> BridgeProcess::wait_answer(const Json& id, std::chrono::milliseconds timeout) {
  return wait_for(false, id, timeout);
}

std::optional<BridgeProcess::Json> BridgeProcess::wait_event(const std::string& name,
                                                             std::chrono::milliseconds timeout) {
  return wait_for(true, Json(name), timeout);
}

// Returns the exit code, 128 plus the signal number (137 for SIGKILL), or -1 when the time is up.
// After -1 the child still runs and pid_ is kept for the destructor.
int BridgeProcess::close_and_wait(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keep reading so the child never blocks on a full pipe.
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // The pipe can still hold lines written just before the exit. They are kept, so a test can
      // look at them afterwards.
      while (auto line = read_line(std::chrono::milliseconds(50))) {
        if (line->contains("event")) events.push_back(*line);
        else answers.push_back(*line);
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    // The short timeout also paces the loop between two looks at the child's state.
    if (auto line = read_line(std::chrono::milliseconds(20))) {
      if (line->contains("event")) events.push_back(*line);
      else answers.push_back(*line);
    }
  }
}

std::string BridgeProcess::stderr_text() {
  std::ifstream f(err_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quillora::testing
