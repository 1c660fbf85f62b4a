#pragma once
// The logging facade: levels error..trace, a target per line, one line per record on standard error.
#include <atomic>
#include <string>
#include <string_view>
#include <fmt/format.h>

namespace quillora::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class Style { Auto, Never, Always };

// Configures the logger from the directive list and the style text (the values of QUILLORA_LOG and
// QUILLORA_LOG_STYLE). The level for all targets is always info; directives naming a target stay.
void configure(std::string_view directives, std::string_view style);
// Reads QUILLORA_LOG and QUILLORA_LOG_STYLE and configures the logger.
void configure_from_environment();

// The effective level for a target: the longest matching target prefix decides.
Level level_for(std::string_view target);
bool enabled(Level level, std::string_view target);

// Writes one record; a record below the configured level (one a tap made the call site format)
// goes to the tap only. Every secret a SecretHold holds is replaced in it first.
void write(Level level, std::string_view target, std::string_view message);

// A message as it stands in its line: every control character a terminal would act on (C0 but the
// line break, DEL, C1, and a byte that is no UTF-8 character) written as a visible escape ("\r",
// "\t", "\0", "\u{1b}", "\x9b"), and each continuation after a line break indented by four
// spaces. Every record passes through it, so no value can forge, hide or erase a line.
std::string clean_message(std::string_view message);

// Formats a record the way it appears on standard error (without colours).
std::string format_line(Level level, std::string_view target, std::string_view message, long long unix_seconds);

// Test hook: replaces standard error as the destination, and forces the terminal check.
using Sink = void (*)(std::string_view line, void* user);
void set_sink_for_tests(Sink sink, void* user, bool is_terminal);
// Test hook: while set, every record of every level is formatted and handed to the tap as well
// (records below the configured level go to the tap only), whatever sink is set.
void set_tap_for_tests(Sink tap, void* user);
extern std::atomic<bool> tap_active;

// Bumped at every configure(); call sites cache their enabled level per generation.
extern std::atomic<unsigned> generation;

struct SiteCache {
  std::atomic<unsigned> gen{~0u};
  std::atomic<int> level{0};
  bool check(Level l, std::string_view target) {
    unsigned g = generation.load(std::memory_order_acquire);
    if (gen.load(std::memory_order_acquire) != g) {
      level.store(static_cast<int>(level_for(target)), std::memory_order_relaxed);
      gen.store(g, std::memory_order_release);
    }
    return static_cast<int>(l) <= level.load(std::memory_order_relaxed) ||
           tap_active.load(std::memory_order_relaxed);
  }
};

}  // namespace quillora::log

#define QT_LOG(lvl, target, ...)                                                        \
  do {                                                                                  \
    static ::quillora::log::SiteCache qt_log_site;                                      \
    if (qt_log_site.check(lvl, target))                                                 \
      ::quillora::log::write(lvl, target, ::fmt::format(__VA_ARGS__));                 \
  } while (0)

#define LOG_ERROR(target, ...) QT_LOG(::quillora::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QT_LOG(::quillora::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QT_LOG(::quillora::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QT_LOG(::quillora::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QT_LOG(::quillora::log::Level::Trace, target, __VA_ARGS__)
