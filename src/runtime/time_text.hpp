#pragma once
// Time texts in the forms the program stores and sends.
#include <chrono>
#include <cstdint>
#include <string>

namespace quillora::timetext {

using Clock = std::chrono::system_clock;

// "2025-06-01T08:30:00+00:00" (whole seconds, UTC).
std::string rfc3339_utc(Clock::time_point t = Clock::now());
// UTC with the shortest exact fraction (none, 3, 6 or 9 digits) and "+00:00".
std::string rfc3339_utc_fraction(Clock::time_point t = Clock::now());
// Local time with its offset: "2025-06-01T10:30:00.123456789+02:00" (fraction as for the above).
std::string rfc3339_local(Clock::time_point t = Clock::now());
// The database's own UTC form: "2025-06-01 08:30:00".
std::string database_utc(Clock::time_point t = Clock::now());
// Local time through a strftime pattern.
std::string local_strftime(const char* pattern, Clock::time_point t = Clock::now());

int64_t unix_millis(Clock::time_point t = Clock::now());
uint64_t unix_millis_unsigned(Clock::time_point t = Clock::now());

// Milliseconds since the epoch from one process-wide clock that never gives the same value twice
// and never goes back.
int64_t unique_millis();

}  // namespace quillora::timetext
