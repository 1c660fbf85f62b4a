/*
 * Turns system clock points into text and millisecond counts. The text functions first split a
 * point into whole seconds and nanoseconds, break the seconds down as UTC or local time, and
 * format them, adding a fraction and an offset where the form has them. The only shared state is
 * the last value handed out by unique_millis.
 */
#include "runtime/time_text.hpp"

#include <atomic>
#include <ctime>
#include <fmt/format.h>

namespace quillora::timetext {

namespace {
struct Split {
  std::time_t secs;
  long nanos;
};
Split split(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1'000'000'000;
  long long r = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep nanos in
  // 0..999,999,999: -1.5 s gives -1 and -500,000,000, which becomes -2 and 500,000,000.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return {static_cast<std::time_t>(s), static_cast<long>(r)};
}

// Tries the coarsest unit first: 120,000,000 gives ".120", 1,500,000 gives ".001500" and 1,500
// gives ".000001500".
std::string fraction(long nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string tm_text(const std::tm& tm, const char* pattern) {
  char buf[128];
  // strftime returns 0 when the result does not fit in buf, which gives an empty text.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string rfc3339_utc(Clock::time_point t) {
  auto s = split(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return tm_text(tm, "%Y-%m-%dT%H:%M:%S") + "+00:00";
}

std::string rfc3339_utc_fraction(Clock::time_point t) {
  auto s = split(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return tm_text(tm, "%Y-%m-%dT%H:%M:%S") + fraction(s.nanos) + "+00:00";
}

std::string rfc3339_local(Clock::time_point t) {
  auto s = split(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // Made positive after the sign is taken, so the divisions give plain digits: -12600 becomes
  // "-03:30".
  if (off < 0) off = -off;
  return tm_text(tm, "%Y-%m-%dT%H:%M:%S") + fraction(s.nanos) +
         fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string database_utc(Clock::time_point t) {
  auto s = split(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return tm_text(tm, "%Y-%m-%d %H:%M:%S");
}

std::string local_strftime(const char* pattern, Clock::time_point t) {
  auto s = split(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  return tm_text(tm, pattern);
}

int64_t unix_millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

uint64_t unix_millis_unsigned(Clock::time_point t) {
  auto ms = unix_millis(t);
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

int64_t unique_millis() {
  static std::atomic<int64_t> last{0};
  int64_t now = unix_millis();
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    // With now and prev both 1000 this gives 1001. A failed exchange reloads prev, so the next
    // round starts from the other thread's value.
    int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace quillora::timetext
