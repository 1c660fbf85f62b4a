#include "runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

extern char** environ;

namespace quillora::process {

namespace {
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

std::vector<std::string>& kept_from_children() {
  static std::vector<std::string> names;
  return names;
}

// The inherited environment without the names kept from children, with the assignments applied
// in order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& assignments) {
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  auto set = [&](std::string name, std::string value) {
    if (!values.contains(name)) names.push_back(name);
    values[std::move(name)] = std::move(value);
  };
  const auto& kept = kept_from_children();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == entry.npos || eq == 0) continue;
    std::string name(entry.substr(0, eq));
    if (std::ranges::find(kept, name) != kept.end()) continue;
    set(std::move(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [k, v] : assignments) set(k, v);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(n + "=" + values[n]);
  return out;
}
}  // namespace

void keep_from_children(std::vector<std::string> names) { kept_from_children() = std::move(names); }

Result<Output> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return fail("no program given");
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return fail(std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  auto args = c_argv(argv);
  auto env_text = child_environment({});
  auto envp = c_argv(env_text);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return fail(std::strerror(rc));
  }
  Output o;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(r));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fail("timed out");
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

namespace {
// Starts argv[0] detached from us and watches it for up to `settle`: an exit within that time is
// its answer (status 0 or a failure naming the status), one still running then counts as started
// and is reaped in the background whenever it ends.
Status start_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds settle) {
  if (argv.empty()) return fail("no program given");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = c_argv(argv);
  auto env_text = child_environment({});
  auto envp = c_argv(env_text);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) close(pidfd);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return fail("the program ended with status " + std::to_string(WEXITSTATUS(status)));
      return fail("the program was ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : -1));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left.count()));  // readable once the child has ended
    } else {
      usleep(5000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}
}  // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
  // Long enough for a program that cannot run at all (exit 127 style) to be reported.
  return start_and_watch(argv, std::chrono::milliseconds(100));
}

Status spawn_and_await(const std::vector<std::string>& argv, std::chrono::milliseconds settle) {
  return start_and_watch(argv, settle);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

namespace {

void close_fds(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// Closes every descriptor from 3 up except the ones in `keep` (async-signal-safe: no allocation).
void close_all_but(int* keep, int n) {
  for (int i = 1; i < n; ++i)  // insertion sort of a handful
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  unsigned next = 3;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep[i]) > next) syscall(SYS_close_range, next, static_cast<unsigned>(keep[i]) - 1, 0);
    next = static_cast<unsigned>(keep[i]) + 1;
  }
  syscall(SYS_close_range, next, ~0u, 0);
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes, or fewer at the end of the stream; blocking.
size_t read_all(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

struct Launch {
  const char* program;
  char** argv;
  char** envp;
  const char* working_dir;  // null: ours
  int in, out, err;         // the child's ends
  int exec_error;           // the child writes errno here when it cannot start the program
  int status;               // the watcher writes the child's pid, later its wait status
  int sentinel;             // the watcher's end; it reads end-of-file once we are gone or done
};

[[noreturn]] void exec_child(const Launch& l, pid_t watcher) {
  // Ends with its watcher; a watcher that died before this line already means the end.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != watcher) _exit(127);
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Out of the way of 0-2 first, so that no dup2 below overwrites a descriptor still needed.
  int in = fcntl(l.in, F_DUPFD_CLOEXEC, 10), out = fcntl(l.out, F_DUPFD_CLOEXEC, 10),
      err = fcntl(l.err, F_DUPFD_CLOEXEC, 10);
  int e = 0;
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) e = errno;
  // Nothing of ours beyond the three streams reaches the program (the error pipe closes on exec).
  if (!e) syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (!e && l.working_dir && chdir(l.working_dir) != 0) e = errno;
  if (!e) {
    execve(l.program, l.argv, l.envp);
    e = errno;
  }
  write_all(l.exec_error, &e, sizeof e);
  _exit(127);
}

// The watcher: starts the child, reports its pid and later its end, and once the sentinel pipe
// closes (we are done with the child, or gone) kills the child's group and reaps the child.
[[noreturn]] void watch(const Launch& l) {
  int keep[] = {l.in, l.out, l.err, l.exec_error, l.status, l.sentinel};
  close_all_but(keep, 6);
  setpgid(0, 0);  // away from our group: a signal to the terminal's group does not reach it
  struct sigaction sa {};
  for (int sig = 1; sig < NSIG; ++sig) {
    sa.sa_handler = (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGPIPE) ? SIG_IGN
                                                                                                         : SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  pid_t self = getpid();
  pid_t child = fork();
  if (child == 0) exec_child(l, self);
  if (child < 0) {
    int report = -errno;
    write_all(l.status, &report, sizeof report);
    _exit(1);
  }
  setpgid(child, child);  // also here, so that the group exists before anyone signals it
  close(l.in), close(l.out), close(l.err), close(l.exec_error);
  int report = child;
  write_all(l.status, &report, sizeof report);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  bool reported = false;
  for (;;) {
    pollfd fds[2] = {{l.sentinel, POLLIN, 0}, {reported ? -1 : pidfd, POLLIN, 0}};
    int n = poll(fds, 2, pidfd < 0 && !reported ? 200 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents) break;
    if (!reported) {
      // The child has ended: it stays a zombie (its pid and group id reserved) until we are done.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
        int status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) : 0x10000 | info.si_status;
        write_all(l.status, &status, sizeof status);
        reported = true;
      }
    }
  }
  kill(-child, SIGKILL);
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

std::optional<std::string> invalid_environment_name(std::string_view name) {
  if (name.empty()) return "an environment variable name cannot be empty";
  if (name.find('=') != name.npos) return "an environment variable name cannot contain '='";
  if (name.find('\0') != name.npos) return "an environment variable name cannot contain NUL";
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const Command& command) {
  ignore_sigpipe();
  if (command.program.empty()) return fail("no program given");
  for (const auto& [name, value] : command.env)
    if (auto why = invalid_environment_name(name)) return fail("cannot start the program: " + *why);
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto args = c_argv(argv);
  auto env_text = child_environment(command.env);
  auto envp = c_argv(env_text);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, exec_error[2] = {-1, -1}, status[2] = {-1, -1},
      sentinel[2] = {-1, -1};
  for (int* p : {in, out, err, exec_error, status, sentinel})
    if (pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      close_fds({in[0], in[1], out[0], out[1], err[0], err[1], exec_error[0], exec_error[1], status[0], status[1],
                 sentinel[0], sentinel[1]});
      return fail(std::strerror(e));
    }
  Launch l{command.program.c_str(), args.data(), envp.data(),
           command.working_dir ? command.working_dir->c_str() : nullptr,
           in[0], out[1], err[1], exec_error[1], status[1], sentinel[0]};
  pid_t watcher = fork();
  if (watcher == 0) watch(l);
  int fork_error = errno;
  close_fds({in[0], out[1], err[1], exec_error[1], status[1], sentinel[0]});
  auto give_up = [&](int e) -> Result<std::unique_ptr<ChildProcess>> {
    close_fds({in[1], out[0], err[0], exec_error[0], status[0], sentinel[1]});
    if (watcher > 0) {
      int st = 0;
      while (waitpid(watcher, &st, 0) < 0 && errno == EINTR) {
      }
    }
    return fail(std::strerror(e));
  };
  if (watcher < 0) return give_up(fork_error);
  int child = 0;
  if (read_all(status[0], &child, sizeof child) != sizeof child) return give_up(ECHILD);
  if (child < 0) return give_up(-child);
  int exec_errno = 0;
  if (read_all(exec_error[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno) return give_up(exec_errno);
  close(exec_error[0]);

  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = child;
  c->watcher_ = watcher;
  c->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  c->sentinel_ = sentinel[1];
  c->status_ = status[0];
  c->in_ = in[1];
  c->out_ = out[0];
  c->err_ = err[0];
  for (int fd : {c->in_, c->out_, c->err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return c;
}

bool ChildProcess::exited() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  if (pidfd_ < 0) return kill(pid_, 0) != 0;
  pollfd p{pidfd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::optional<std::string> ChildProcess::exit_description(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (!exit_status_ && status_ >= 0) {
    pollfd p{status_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno == EINTR) {
    }
    int st = 0;
    if ((p.revents & POLLIN) && read_all(status_, &st, sizeof st) == sizeof st) exit_status_ = st;
  }
  if (!exit_status_) return std::nullopt;
  if (*exit_status_ & 0x10000) return "was killed by signal " + std::to_string(*exit_status_ & 0xffff);
  return "exited with code " + std::to_string(*exit_status_);
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  close_fd(in_);
  if (!reaped_) {
    // The child's pid stays reserved until the watcher reaps it, which it does only once the
    // sentinel closes below, so signalling its group here can never reach a stranger.
    pollfd p{pidfd_, POLLIN, 0};
    bool ended = pidfd_ >= 0 && poll(&p, 1, 0) > 0;
    if (!ended) {
      kill(-pid_, SIGTERM);
      if (pidfd_ >= 0 && grace.count() > 0)
        while (poll(&p, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
        }
    }
    kill(-pid_, SIGKILL);  // also what the child left behind in its group
    close_fd(sentinel_);
    int status = 0;
    while (waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_fd(pidfd_);
  close_fd(out_);
  close_fd(err_);
}

ChildProcess::~ChildProcess() {
  terminate(std::chrono::milliseconds(0));
  close_fd(status_);
}

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

}  // namespace quillora::process
