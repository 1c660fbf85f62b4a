/*
 * Routes plugin calls through a table keyed by plugin and command name. The table is filled first,
 * window handlers are put into their declared entries next, and the router then takes the table
 * over for good. For each call it checks the grant, splits the key, looks up the entry and either
 * runs it or answers with an error.
 */
#include "shell/plugin_router.hpp"

#include <memory>

#include "logging/log.hpp"
#include "shell/capabilities.hpp"

namespace quillora::shell {

namespace {
constexpr const char* kTarget = "quillora_tallisen::shell::plugins";
constexpr std::string_view kPrefix = "plugin:";
}  // namespace

std::optional<PluginKey> PluginKey::parse(std::string_view key) {
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  auto bar = key.find('|');
  // Both parts must be non-empty: "plugin:|open" has the bar at 0 and "plugin:fs|" has it last, so
  // both are refused, while "plugin:fs|a|b" gives "fs" and "a|b".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return PluginKey{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

void PluginTable::add(std::string plugin, std::string command, PluginEntry entry) {
  entries_.insert_or_assign({std::move(plugin), std::move(command)}, std::move(entry));
}

void PluginTable::add_window_command(std::string plugin, std::string command) {
  add(std::move(plugin), std::move(command), PluginEntry{.needs_window = true, .run = {}});
}

bool PluginTable::give_window_handler(const std::string& plugin, const std::string& command, PluginCommand run) {
  auto it = entries_.find({plugin, command});
  // The match is exact, without the fallback of `find`: with only ("window", "") declared, giving
  // a handler to ("window", "close") returns false.
  if (it == entries_.end() || !it->second.needs_window) return false;
  it->second.run = std::move(run);
  return true;
}

const PluginEntry* PluginTable::find(const PluginKey& key) const {
  auto it = entries_.find({key.plugin, key.command});
  // The empty command stands for the whole plugin. PluginKey::parse refuses an empty command, so a
  // page reaches this entry only through the fallback.
  if (it == entries_.end()) it = entries_.find({key.plugin, std::string()});
  return it == entries_.end() ? nullptr : &it->second;
}

std::string no_window_error(std::string_view command_key) {
  return std::string(command_key) + " needs a window, and this process has none";
}

// The pointer leads into the call's own payload, so it must not be used after that payload is
// moved or changed.
const Json* call_argument(const commands::Call& call, std::string_view key) {
  const Json* j = std::get_if<Json>(&call.payload);
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(std::string(key));
  return it == j->end() ? nullptr : &*it;
}

void answer_call(commands::Call& call, commands::Answer answer) {
  auto respond = std::move(call.respond);
  respond(std::move(answer));
}

commands::PluginHandler make_plugin_router(PluginTable table) {
  // Copies of the handler share this one table, which is const from here on, so window handlers
  // must be given before this call.
  auto shared = std::make_shared<const PluginTable>(std::move(table));
  return [table = std::move(shared)](commands::Call& call) -> bool {
    if (!call.command.starts_with(kPrefix)) return false;
    if (auto granted = capabilities::check_plugin_command(call.window, call.command); !granted) {
      answer_call(call, fail(granted.error()));
      return true;
    }
    auto key = PluginKey::parse(call.command);
    const PluginEntry* entry = key ? table->find(*key) : nullptr;
    if (!entry) {
      LOG_DEBUG(kTarget, "No plugin command {}", call.command);
      answer_call(call, fail(commands::not_found_error(call.command)));
    } else if (!entry->run) {
      answer_call(call, fail(no_window_error(call.command)));
    } else {
      // `key` lives only until this handler returns; a command that answers later must copy the
      // parts it needs.
      entry->run(call, *key);
    }
    return true;
  };
}

}  // namespace quillora::shell
