#pragma once
// Runs `quillora-tallisen --headless` as a child and talks JSON lines with it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillora::testing {

// How long a wait for an answer or an event lasts at most. An answer comes, or the program ends and
// its output closes (which ends the wait at once); this bound only turns a hang into a failure
// before the test runner's own time-out, and is no guess of how long the work takes: on a loaded
// machine, or under the sanitizers, a large request may take many times its usual time.
inline constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(240);

class BridgeProcess {
 public:
  using Json = nlohmann::ordered_json;
  // `env` is added to (and replaces entries of) the test's own environment. With
  // `stderr_reader_gone`, standard error is a pipe whose reading end is already closed, so every
  // log write meets a broken pipe (stderr_text() is then empty).
  explicit BridgeProcess(const std::map<std::string, std::string>& env, const std::string& workdir = "",
                         bool stderr_reader_gone = false);
  ~BridgeProcess();

  void send(const Json& request);
  void send_raw(const std::string& line);
  // Sends a request with the next id and waits for its answer (events seen meanwhile are kept).
  Json call(const std::string& cmd, const Json& args = Json::object(), const std::string& window = "main");
  // The next output line as JSON; nothing after the time-out.
  std::optional<Json> read_line(std::chrono::milliseconds timeout = kAnswerWait);
  // Waits for the answer with this id.
  std::optional<Json> wait_answer(const Json& id, std::chrono::milliseconds timeout = kAnswerWait);
  // Waits for an event with this name (looking at the kept events first).
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout = kAnswerWait);
  // Closes standard input and waits for the exit status (-1 when the program is still running).
  int close_and_wait(std::chrono::milliseconds timeout = kAnswerWait);
  // Ends the process at once with SIGKILL, as a crash or a power cut would, and reaps it.
  void kill_now();
  std::string stderr_text();
  int pid() const { return pid_; }

  std::vector<Json> events;   // events read but not yet waited for
  std::vector<Json> answers;  // answers read but not yet waited for

 private:
  // Waits for the first event (or answer) whose name (or id) is `key`, keeping the other lines.
  std::optional<Json> wait_for(bool want_event, const Json& key, std::chrono::milliseconds timeout);
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::string err_path_;
  std::string buffer_;
  long next_id_ = 1;
};

}  // namespace quillora::testing
