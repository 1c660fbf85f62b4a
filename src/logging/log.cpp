/*
 * Formats log lines and writes them to standard error, dropping those too detailed for the level
 * set for their target. A new setting is built aside, swapped in under config_mutex and announced
 * through generation, so a reader meets the old setting or the new one, not a mix. Writing first
 * decides under config_mutex, releases it, then emits under write_mutex, which also guards the
 * test sink and tap; the two locks are not held together.
 */
#include "logging/log.hpp"

#include "logging/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>
#include <vector>

namespace quillora::log {

// Raised after each new setting is in place; a level remembered under another number may be out of
// date.
std::atomic<unsigned> generation{0};
std::atomic<bool> tap_active{false};

namespace {

struct Directive {
  std::string target;
  Level level;
};

struct Config {
  // configure leaves this as it is, so a target that no directive matches gets Info.
  Level all = Level::Info;
  std::vector<Directive> directives;  // sorted longest target first
  Style style = Style::Auto;
};

std::shared_mutex config_mutex;
Config config;
std::mutex write_mutex;
Sink test_sink = nullptr;
void* test_user = nullptr;
bool test_terminal = false;
Sink test_tap = nullptr;
void* test_tap_user = nullptr;

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  // tolower is undefined for most negative values, hence the unsigned char.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target prefix matches on module boundaries: "a::b" matches "a::b" and "a::b::c", not "a::bc".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "";
  }
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    default: return "";
  }
}

std::string time_text(long long secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string clean_message(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  for (size_t i = 0; i < message.size();) {
    auto c = static_cast<unsigned char>(message[i]);
    size_t n = utf8_sequence_length(message, i);
    if (c == '\n') {
      out.append("\n    ");
    } else if (n == 0) {
      out.append(fmt::format("\\x{:02x}", c));  // a byte that is no character (an 8-bit C1 control among them)
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == 0) {
      out.append("\\0");
    } else if (c < 0x20 || c == 0x7F) {
      out.append(fmt::format("\\u{{{:x}}}", c));
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(message[i + 1]) < 0xA0) {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[i + 1])));  // U+0080..U+009F
    } else {
      out.append(message.substr(i, n));
    }
    // An invalid byte counts as one, or the loop would not move on.
    i += n == 0 ? 1 : n;
  }
  return out;
}

void configure(std::string_view directives, std::string_view style) {
  Config c;
  size_t pos = 0;
  // With "a=debug,b" pos goes 0, 8, 10 and the loop ends past size 9; an empty text makes one pass
  // and adds nothing.
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view item = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item)) continue;  // a bare level is replaced by the built-in info level
      c.directives.push_back({std::string(item), Level::Trace});  // a target alone: every level
    } else {
      auto lvl = parse_level(trim(item.substr(eq + 1)));
      if (!lvl) continue;
      c.directives.push_back({std::string(trim(item.substr(0, eq))), *lvl});
    }
  }
  // Longest first lets configured_level stop at the first match: "a=debug,a::b=warn" gives a::b::c
  // the level Warn. Being stable, the sort leaves the earlier of two equal targets to win.
  std::stable_sort(c.directives.begin(), c.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  if (style == "never") c.style = Style::Never;
  else if (style == "always") c.style = Style::Always;
  {
    std::unique_lock lock(config_mutex);
    config = std::move(c);
  }
  // Comes after the swap: raised earlier, it could make a reader fetch the old setting and file it
  // under the new number.
  generation.fetch_add(1, std::memory_order_acq_rel);
}

void configure_from_environment() {
  const char* d = std::getenv("QUILLORA_LOG");
  const char* s = std::getenv("QUILLORA_LOG_STYLE");
  configure(d ? d : "", s ? s : "");
}

namespace {
// The caller holds config_mutex.
Level configured_level(std::string_view target) {
  for (const auto& d : config.directives)
    if (target_matches(d.target, target)) return d.level;
  return config.all;
}
}  // namespace

Level level_for(std::string_view target) {
  std::shared_lock lock(config_mutex);
  return configured_level(target);
}

bool enabled(Level level, std::string_view target) {
  // Relies on the values of Level growing from Off to Trace.
  return static_cast<int>(level) <= static_cast<int>(level_for(target));
}

std::string format_line(Level level, std::string_view target, std::string_view message, long long unix_seconds) {
  return fmt::format("[{} {:<5} {}] {}\n", time_text(unix_seconds), level_name(level), target,
                     clean_message(message));
}

void set_sink_for_tests(Sink sink, void* user, bool is_terminal) {
  std::lock_guard lock(write_mutex);
  test_sink = sink;
  test_user = user;
  test_terminal = is_terminal;
}

void set_tap_for_tests(Sink tap, void* user) {
  std::lock_guard lock(write_mutex);
  test_tap = tap;
  test_tap_user = user;
  // Set under the lock, so it cannot end up disagreeing with test_tap when two callers race.
  tap_active.store(tap != nullptr);
}

namespace {
// Standard error stays the file it was when the process started (nothing here reopens it), so
// whether it is a terminal is asked once, not with a system call per line.
bool stderr_is_terminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}
}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  // Read once, so that the tap's line and the shown line carry the same second.
  long long now = static_cast<long long>(std::time(nullptr));
  Style style;
  bool shown = false;  // a call site may pass its check for the tap alone: the sink sees configured levels only
  {
    // Style and level are read under one lock and thus belong to the same setting; calling
    // level_for here would lock config_mutex twice in this thread.
    std::shared_lock lock(config_mutex);
    style = config.style;
    shown = static_cast<int>(level) <= static_cast<int>(configured_level(target));
  }
  // Held while tap and sink run, so neither may log or replace a sink: this mutex cannot be locked
  // twice by one thread.
  std::lock_guard lock(write_mutex);
  // Comes before the level check and never has colours.
  if (test_tap) test_tap(format_line(level, target, message, now), test_tap_user);
  if (!shown) return;
  bool colour = style == Style::Always || (style == Style::Auto && (test_sink ? test_terminal : stderr_is_terminal()));
  std::string line;
  if (colour) {
    line = fmt::format("\x1b[2m[\x1b[0m{} {}{:<5}\x1b[0m {}\x1b[2m]\x1b[0m {}\n", time_text(now), level_colour(level),
                       level_name(level), target, clean_message(message));
  } else {
    line = format_line(level, target, message, now);
  }
  if (test_sink) {
    test_sink(line, test_user);
    return;
  }
  // One write per line so that lines of different threads never interleave; errors are dropped.
  ssize_t r = ::write(STDERR_FILENO, line.data(), line.size());
  (void)r;
}

}  // namespace quillora::log
