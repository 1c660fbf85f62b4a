#pragma once
// Starting child programs directly (never through a shell).
#include <chrono>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace quillora::process {

struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments, waits at most `timeout`, and captures both streams.
Result<Output> run_capture(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts argv[0] detached from us (its streams go to /dev/null); does not wait for it to end.
// Fails when the program cannot be started.
Status spawn_detached(const std::vector<std::string>& argv);

// The folder of the running executable.
std::string executable_dir();

}  // namespace quillora::process
