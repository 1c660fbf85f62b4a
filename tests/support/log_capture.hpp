#pragma once
// Captures every log line written while it lives (instead of standard error).
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace quillora::testing {

class LogCapture {
 public:
  LogCapture() { log::set_sink_for_tests(&LogCapture::sink, this, false); }
  ~LogCapture() { log::set_sink_for_tests(nullptr, nullptr, false); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard l(mutex_);
    return text_;
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard l(c->mutex_);
    c->text_.append(line);
  }
  std::mutex mutex_;
  std::string text_;
};

}  // namespace quillora::testing
