/*
 * Sets the log's filter and redirects its output to a list, cutting each line down to its message
 * first. The destructor detaches the sink and then puts the filter back to empty directives, not
 * to whatever was set before.
 */
#pragma once
// Collects the log lines written while it lives (messages only, without time, level and target).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace quillora::testing {

class MessageLogCapture {
 public:
  explicit MessageLogCapture(std::string_view directives = "") {
    log::configure(directives, "");
    log::set_sink_for_tests(&sink, this, false);
  }
  ~MessageLogCapture() {
    log::set_sink_for_tests(nullptr, nullptr, false);
    log::configure("", "");
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) {
    std::lock_guard l(mutex_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void sink(std::string_view line, void* user) {
    auto* self = static_cast<MessageLogCapture*>(user);
    std::string l(line);
    // The prefix ends at the first "] ": "[x] a] b" is kept as "a] b", and a line without that
    // mark is kept whole.
    auto end = l.find("] ");
    if (end != std::string::npos) l = l.substr(end + 2);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back(std::move(l));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quillora::testing
