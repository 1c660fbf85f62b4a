#pragma once
#include <functional>
#include <istream>
#include <ostream>

#include "context/app_context.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/work_count.hpp"

namespace quillora::headless {

// Handles plugin calls ("plugin:…"); returns false when it has no implementation for the key.
using PluginHandler = commands::PluginHandler;

// Runs the full start-up without windows and serves JSON lines from `in` to `out`. Each call takes
// the page's route (commands::route_page_call): plugin keys go to `plugins` (when given).
// Returns the process exit status.
int run_bridge(std::istream& in, std::ostream& out, PluginHandler plugins = {});

// The line protocol alone, over an existing application (used by run_bridge and tests).
class Bridge {
 public:
  Bridge(std::ostream& out) : out_(out) {}
  // One request line; answers are written as they come.
  void handle_line(const AppHandle& app, std::string_view line);
  // Answers a line that was longer than one message may be.
  void refuse_long_line();
  // Waits until every started command has answered.
  void wait_idle();
  void write_event(std::string_view name, const Json& payload);
  void set_plugin_handler(PluginHandler h) { plugins_ = std::move(h); }

 private:
  void write_line(const Json& j);
  // Writes {"<first_key>":<first>,"<second_key>":<second>} and a line break; the bytes written.
  size_t write_message(std::string_view first_key, const Json& first, std::string_view second_key,
                       const Json& second);
  // The same with the second value's text written by `second`.
  size_t write_message(std::string_view first_key, const Json& first, std::string_view second_key,
                       const std::function<void(JsonWriter&)>& second);
  // {"id":<id>,"ok":<value>} or {"id":<id>,"error":"<text>"}; the bytes written.
  size_t write_answer(const Json& id, const commands::Answer& answer);
  std::ostream& out_;
  std::mutex out_mutex_;
  WorkCount pending_;  // the calls not yet answered
  PluginHandler plugins_;
};

}  // namespace quillora::headless
