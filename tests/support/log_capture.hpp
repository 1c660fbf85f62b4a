/*
 * Redirects the log to a list in memory, so that a test can read what was logged or block until a
 * certain text appears. The mutex guards the list, and each new line wakes the waiting tests.
 */
#pragma once
// Captures every log line written while it lives (instead of standard error).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace quillora::testing {

struct LogCapture {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;

  LogCapture() { log::set_sink_for_tests(&sink, this, false); }
  // Takes the sink away while the members it writes to still exist.
  ~LogCapture() { log::set_sink_for_tests(nullptr, nullptr, false); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static void sink(std::string_view line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard l(self->m);
    self->lines.emplace_back(line);
    self->cv.notify_all();
  }
  // Everything captured so far, line after line.
  std::string text() {
    std::lock_guard l(m);
    std::string all;
    for (const auto& s : lines) all += s;
    return all;
  }
  bool wait_for(const std::string& needle, std::chrono::seconds t = std::chrono::seconds(20)) {
    std::unique_lock l(m);
    // The predicate runs before the first sleep, so a line captured earlier counts at once; false
    // means the time ran out.
    return cv.wait_for(l, t, [&] {
      for (auto& s : lines)
        if (s.find(needle) != std::string::npos) return true;
      return false;
    });
  }
};

}  // namespace quillora::testing
