#pragma once
// The page's plugin calls ("plugin:<plugin>|<command>"): one table from a plugin command to its
// handler, and one router over it that the windows and the headless bridge share.
//
// The router checks the grant first (capabilities::check_plugin_command), so a refused key never
// reaches a handler; a granted key then runs its table entry. A key without an entry answers the
// not-found text; a command that needs a window, where none gave it its handler (the headless
// bridge), answers no_window_error.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/dispatcher.hpp"

namespace quillora::shell {

// A plugin call's name in its two parts.
struct PluginKey {
  std::string plugin;   // "fs"
  std::string command;  // "read_file"

  // "plugin:<plugin>|<command>", split at the first "|"; nothing when the prefix or the "|" is
  // missing or either part is empty.
  static std::optional<PluginKey> parse(std::string_view key);
};

// Runs a granted plugin call and answers it exactly once through `call.respond`, at once or later.
using PluginCommand = std::function<void(commands::Call& call, const PluginKey& key)>;

struct PluginEntry {
  bool needs_window = false;
  PluginCommand run;  // empty for a window command that no window has given its handler
};

class PluginTable {
 public:
  // The entry of `plugin`'s `command`; with an empty `command`, of every command of `plugin` that
  // has no entry of its own. Replaces an entry under the same names.
  void add(std::string plugin, std::string command, PluginEntry entry);
  // A command that needs a window: it answers no_window_error until a window gives it its handler.
  void add_window_command(std::string plugin, std::string command = {});
  // Gives the window command declared under these names its handler; false when none is declared.
  bool give_window_handler(const std::string& plugin, const std::string& command, PluginCommand run);
  // The entry of the command itself, else its plugin's; nothing when neither has one.
  const PluginEntry* find(const PluginKey& key) const;

 private:
  std::map<std::pair<std::string, std::string>, PluginEntry> entries_;
};

// The error of a granted plugin call that cannot run without a window.
std::string no_window_error(std::string_view command_key);

// The argument `key` of the call's arguments object; nothing when it is absent or the call has no
// JSON object.
const Json* call_argument(const commands::Call& call, std::string_view key);

// Answers `call` with `answer`; the responder is taken from the call first, so it answers once.
void answer_call(commands::Call& call, commands::Answer answer);

// The router of plugin calls over `table`, for commands::route_page_call: a key that does not
// begin with "plugin:" is left to the caller (false); every other is answered (true): the grant
// refusal, the not-found text, no_window_error, or what its entry answers.
commands::PluginHandler make_plugin_router(PluginTable table);

}  // namespace quillora::shell
