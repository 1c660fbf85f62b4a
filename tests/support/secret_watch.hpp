#pragma once
// The sign-in suites' log capture: while a test of a sign-in suite runs, every log record of every
// level (trace included, whatever the test configures) is captured, and at its end no secret the
// test handled may stand in any line, whole or in part. Tests and fixtures name their secrets with
// `watch_secret` (the backend mock names the passwords, codes and verifiers it receives and the
// tokens it answers with).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::testing {

// Whether `text` holds `secret` or any run of `window` consecutive bytes of it (a secret cut short,
// as a reader's "last read" quotes it, still leaks its first part).
inline bool leaks(std::string_view text, std::string_view secret, size_t window = 12) {
  if (secret.empty()) return false;
  if (secret.size() <= window) return text.find(secret) != std::string_view::npos;
  for (size_t i = 0; i + window <= secret.size(); ++i)
    if (text.find(secret.substr(i, window)) != std::string_view::npos) return true;
  return false;
}

// Secrets shorter than this are not checked: they would match ordinary words of the log.
inline constexpr size_t kShortestWatchedSecret = 8;

// Names a secret of the running test. Outside the sign-in suites it is ignored.
void watch_secret(std::string_view secret);

// The lines captured so far in the running sign-in test (empty outside those suites).
std::vector<std::string> captured_sign_in_lines();

}  // namespace quillora::testing
