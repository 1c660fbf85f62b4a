#pragma once
// Starting child programs directly (never through a shell).
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace quillora::process {

struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Environment variables this process sets for its own libraries alone: every program started
// through this file gets the environment without them (an assignment of a Command still applies).
// Called once at start-up, before any other thread runs.
void keep_from_children(std::vector<std::string> names);

// Runs argv[0] with the given arguments, waits at most `timeout`, and captures both streams.
Result<Output> run_capture(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts argv[0] detached from us (its streams go to /dev/null); does not wait for it to end.
// Fails when the program cannot be started.
Status spawn_detached(const std::vector<std::string>& argv);
// Starts argv[0] detached as above and waits for its exit status, at most `settle`: status 0 is
// success, any other ends in "the program ended with status N" (or "... ended by signal N"); a
// program still running after `settle` (one that stays with what it opened) counts as started.
Status spawn_and_await(const std::vector<std::string>& argv, std::chrono::milliseconds settle);

// A program to start as a child with piped standard streams.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // Applied in order over the inherited environment; a later assignment of a name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // None: the child starts in our own current folder.
  std::optional<std::string> working_dir;
};

// A running child in a process group of its own, its three standard streams piped to us. Every
// other descriptor of ours is closed in the child, and SIGPIPE is ignored in this process (a child
// that stops reading must not kill us). Dropping it ends the whole group and reaps the child.
//
// The child's group ends with this process however it ends, kill -9 included: a small watcher
// (a copy of this process that runs no code of ours beyond a few system calls) starts the child
// and waits on a pipe whose other end only this process holds; when that pipe closes, the watcher
// kills the child's whole group and reaps the child. The child itself is killed when its watcher
// dies. Environment names that are empty or hold "=" or NUL are refused before anything starts.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(const Command& command);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id, which is also its group's id.
  pid_t pid() const { return pid_; }
  // Our ends of the pipes, non-blocking and close-on-exec; each can be taken once (-1 afterwards).
  int take_stdin() { return std::exchange(in_, -1); }
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // Asks the group to end (SIGTERM), waits at most `grace`, then kills it (SIGKILL) and reaps the
  // child. Safe to call more than once and from any thread.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Whether the child has ended.
  bool exited();
  // How the child ended, waiting at most `wait` for it: "exited with code N" or "was killed by
  // signal N"; none while it runs (or when it is not known).
  std::optional<std::string> exit_description(std::chrono::milliseconds wait);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;       // the child
  pid_t watcher_ = -1;   // our own child, which started it
  int pidfd_ = -1;       // the child's, for waiting on its end
  int sentinel_ = -1;    // closing it (or our end) ends the watcher and the group
  int status_ = -1;      // the watcher reports the child's end here
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> exit_status_;  // wait status as the watcher saw it
  bool reaped_ = false;
  std::mutex mutex_;
};

// Why an environment assignment cannot be handed to a child: an empty name, or one that holds
// "=" or NUL (either would make the assignment mean another variable). None when it can.
std::optional<std::string> invalid_environment_name(std::string_view name);

// Sets SIGPIPE to ignored for the whole process (writes to a closed pipe fail with EPIPE instead).
void ignore_sigpipe();

// The folder of the running executable.
std::string executable_dir();

}  // namespace quillora::process
