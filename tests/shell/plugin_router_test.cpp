// The plugin router over the plugin table, as the headless bridge runs it: the grant check first,
// then the table entry; a window command without a window, an unknown key and a malformed key
// each answer their own text.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>

#include "shell/capabilities.hpp"
#include "shell/plugin_table.hpp"

namespace shell = quillora::shell;
using quillora::Json;
using quillora::commands::Answer;
using quillora::commands::Call;

namespace {

struct Outcome {
  bool handled = false;
  std::optional<quillora::Result<Json>> answer;
};

// Runs one call and waits for its answer (file commands answer from the blocking pool).
Outcome run(const quillora::commands::PluginHandler& handler, std::string command, std::string window = "main",
            Json args = Json::object()) {
  Outcome out;
  auto answered = std::make_shared<std::promise<quillora::Result<Json>>>();
  Call call;
  call.command = std::move(command);
  call.window = std::move(window);
  call.payload = std::move(args);
  call.respond = [answered](Answer a) { answered->set_value(std::move(a).json()); };
  out.handled = handler(call);
  auto answer = answered->get_future();
  if (out.handled && answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready) out.answer = answer.get();
  return out;
}

std::string refused(const std::string& key) { return "Command " + key + " not allowed by ACL"; }
std::string not_found(const std::string& key) { return "command " + key + " not found"; }

// A handler that answers `value` and notes the key it ran for.
shell::PluginEntry recording(std::vector<std::string>& ran, Json value) {
  return {.needs_window = false, .run = [&ran, value](Call& call, const shell::PluginKey& key) {
            ran.push_back(key.plugin + "|" + key.command);
            shell::answer_call(call, value);
          }};
}

}  // namespace

TEST(HeadlessPluginHandler, RunsOnlyGrantedCalls) {
  std::vector<std::string> ran;
  auto table = shell::plugin_table();
  for (const char* command : {"plugin:event|listen", "plugin:window|show"}) {
    auto key = shell::PluginKey::parse(command);
    table.add(key->plugin, key->command, {.needs_window = false, .run = [&](Call& call, const shell::PluginKey&) {
                                            ran.push_back(call.command);
                                            shell::answer_call(call, Json(7));
                                          }});
  }
  auto handler = shell::make_plugin_router(std::move(table));

  auto listen = run(handler, "plugin:event|listen");
  EXPECT_TRUE(listen.handled);
  EXPECT_EQ(listen.answer->value(), Json(7));

  // Refused keys never reach the plugin code, even when it would handle them.
  auto show = run(handler, "plugin:window|show");
  EXPECT_EQ(show.answer->error(), "Command plugin:window|show not allowed by ACL");
  auto splash = run(handler, "plugin:event|listen", "splashscreen");
  EXPECT_EQ(splash.answer->error(), "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(ran, std::vector<std::string>{"plugin:event|listen"});

  // Granted keys without plugin code: app information answers, the rest needs a window.
  EXPECT_EQ(run(handler, "plugin:app|version").answer->value(), Json("0.7.0"));
  EXPECT_EQ(run(handler, "plugin:updater|check").answer->error(), shell::no_window_error("plugin:updater|check"));

  // The program's own commands are left to the bridge.
  auto own = run(handler, "get_desks");
  EXPECT_FALSE(own.handled);
  EXPECT_FALSE(own.answer);
}

TEST(PluginKey, SplitsTheNameAtTheFirstBarAndRefusesAnEmptyPart) {
  struct Case {
    std::string key;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  const Case cases[] = {
      {"plugin:fs|read_file", {{"fs", "read_file"}}},
      {"plugin:a|b|c", {{"a", "b|c"}}},
      {"plugin:", std::nullopt},
      {"plugin:fs", std::nullopt},
      {"plugin:|x", std::nullopt},
      {"plugin:fs|", std::nullopt},
      {"plugin:|", std::nullopt},
      {"fs|read_file", std::nullopt},
      {"Plugin:fs|read_file", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = shell::PluginKey::parse(c.key);
    ASSERT_EQ(key.has_value(), c.parts.has_value());
    if (key) {
      EXPECT_EQ(std::make_pair(key->plugin, key->command), *c.parts);
    }
  }
}

// Every answer the headless router gives before a handler of its own does real work: a table of
// keys to the expected answer or error.
TEST(PluginRouter, AnswersEachKindOfKeyHeadless) {
  auto handler = shell::make_plugin_router(shell::plugin_table());
  struct Case {
    std::string key;
    std::string window;
    std::optional<Json> value;  // the answer's value, or
    std::string error;          // its error
    Json args = Json::object();
  };
  const auto needs_window = [](const std::string& key) { return shell::no_window_error(key); };
  const Case cases[] = {
      // Granted and run without a window.
      {"plugin:app|version", "main", Json("0.7.0"), ""},
      {"plugin:app|identifier", "main", Json("com.quillora.tallisen"), ""},
      {"plugin:app|bundle_type", "main", Json(nullptr), ""},
      {"plugin:event|unlisten", "main", Json(nullptr), ""},
      {"plugin:event|emit", "main", Json(nullptr), "", {{"event", "hello"}}},
      {"plugin:event|emit_to", "main", std::nullopt,
       "invalid args `event` for command `plugin:event|emit_to`: missing field `event`"},
      {"plugin:shell|open", "main", std::nullopt,
       "Scoped command argument at position 0 was found, but failed regex validation " +
           std::string(shell::capabilities::shell_open_pattern),
       {{"path", "file:///etc/passwd"}}},
      {"plugin:fs|exists", "main", std::nullopt, "forbidden path: relative/name", {{"path", "relative/name"}}},
      {"plugin:fs|read", "main", std::nullopt, "invalid args `rid` for command `read`: missing field `rid`"},
      // A name that the file grants list beside the commands, but no command.
      {"plugin:fs|scope-app-index", "main", std::nullopt, "unsupported file command: scope-app-index"},
      // Granted, but they need a window.
      {"plugin:window|title", "main", std::nullopt, needs_window("plugin:window|title")},
      {"plugin:window|internal_toggle_maximize", "main", std::nullopt,
       needs_window("plugin:window|internal_toggle_maximize")},
      {"plugin:webview|webview_size", "main", std::nullopt, needs_window("plugin:webview|webview_size")},
      {"plugin:dialog|open", "main", std::nullopt, needs_window("plugin:dialog|open")},
      {"plugin:process|restart", "main", std::nullopt, needs_window("plugin:process|restart")},
      {"plugin:updater|download_and_install", "main", std::nullopt,
       needs_window("plugin:updater|download_and_install")},
      // The grant comes first: a key not granted to the window, an unknown plugin or command and
      // a malformed key are all refused before any lookup.
      {"plugin:fs|read_file", "splashscreen", std::nullopt, refused("plugin:fs|read_file")},
      {"plugin:window|show", "main", std::nullopt, refused("plugin:window|show")},
      {"plugin:process|exit", "main", std::nullopt, refused("plugin:process|exit")},
      {"plugin:fs|write_file", "main", std::nullopt, refused("plugin:fs|write_file")},
      {"plugin:nothing|x", "main", std::nullopt, refused("plugin:nothing|x")},
      {"plugin:", "main", std::nullopt, refused("plugin:")},
      {"plugin:fs", "main", std::nullopt, refused("plugin:fs")},
      {"plugin:|x", "main", std::nullopt, refused("plugin:|x")},
      {"plugin:fs|", "main", std::nullopt, refused("plugin:fs|")},
      {"plugin:app|version|x", "main", std::nullopt, refused("plugin:app|version|x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window);
    auto out = run(handler, c.key, c.window, c.args);
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answer);
    if (c.value) {
      ASSERT_TRUE(out.answer->has_value()) << out.answer->error();
      EXPECT_EQ(out.answer->value(), *c.value);
    } else {
      ASSERT_FALSE(out.answer->has_value()) << out.answer->value().dump();
      EXPECT_EQ(out.answer->error(), c.error);
    }
  }
}

// Granted keys that the table does not know answer the not-found text; a command's own entry
// comes before its plugin's; a window command runs once a window gives it its handler.
TEST(PluginRouter, LooksUpTheCommandThenItsPluginAndRunsWhatAWindowGave) {
  std::vector<std::string> ran;
  shell::PluginTable table;
  table.add("event", "listen", recording(ran, Json(1)));
  table.add("window", "", recording(ran, Json("any window command")));
  table.add("window", "title", recording(ran, Json("the title")));
  table.add_window_command("webview");
  table.add_window_command("process", "restart");
  EXPECT_FALSE(table.give_window_handler("event", "listen", {}));  // no window command
  EXPECT_FALSE(table.give_window_handler("process", "", {}));      // only "restart" is declared
  EXPECT_TRUE(table.give_window_handler("process", "restart", recording(ran, Json(nullptr)).run));
  auto handler = shell::make_plugin_router(std::move(table));

  EXPECT_EQ(run(handler, "plugin:event|listen").answer->value(), Json(1));
  EXPECT_EQ(run(handler, "plugin:window|title").answer->value(), Json("the title"));
  EXPECT_EQ(run(handler, "plugin:window|is_visible").answer->value(), Json("any window command"));
  EXPECT_EQ(run(handler, "plugin:process|restart").answer->value(), Json(nullptr));
  EXPECT_EQ(run(handler, "plugin:webview|webview_size").answer->error(),
            shell::no_window_error("plugin:webview|webview_size"));
  EXPECT_EQ(run(handler, "plugin:event|emit").answer->error(), not_found("plugin:event|emit"));
  EXPECT_EQ(run(handler, "plugin:app|version").answer->error(), not_found("plugin:app|version"));
  EXPECT_EQ(run(handler, "plugin:window|show").answer->error(), refused("plugin:window|show"));
  EXPECT_EQ(ran, (std::vector<std::string>{"event|listen", "window|title", "window|is_visible", "process|restart"}));
}

// No key that the grant list lets through falls to the not-found text: each has an entry, and
// the ones that need a window are declared so.
TEST(PluginTable, HasAnEntryForEveryGrantedCommand) {
  const auto table = shell::plugin_table();
  const std::set<std::string> window_plugins{"window", "webview", "dialog", "process", "updater"};
  size_t granted = 0;
  for (const auto& [command, grants] : shell::capabilities::grant_list().allowed) {
    SCOPED_TRACE(command);
    auto key = shell::PluginKey::parse(command);
    ASSERT_TRUE(key);
    const auto* entry = table.find(*key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->needs_window, window_plugins.contains(key->plugin));
    EXPECT_EQ(static_cast<bool>(entry->run), !entry->needs_window);
    ++granted;
  }
  EXPECT_GT(granted, 60u);
}
