// The handlers of the plugin commands that need no window: app information, the page's events,
// file access inside the file scope (on the blocking pool) and opening with the system handler by
// the open rule. The window commands are only declared here.
#include "shell/plugin_table.hpp"

#include <atomic>

#include "runtime/opener.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_configuration.hpp"
#include "shell/capabilities.hpp"
#include "shell/file_plugin.hpp"

namespace quillora::shell {

namespace {
using commands::Call;

std::atomic<int64_t> g_next_listener{1};

Result<std::string> text_arg(const Call& call, const char* key) {
  const Json* v = call_argument(call, key);
  if (!v) return fail(commands::Invocation(call).value_error(key, serde::missing_field(key)));
  if (!v->is_string()) return fail(commands::Invocation(call).value_error(key, serde::invalid_type(*v, "a string")));
  return v->get<std::string>();
}

// A handler that answers at once with what `fn` returns for the call.
template <typename F>
PluginEntry answering(F fn) {
  return {.needs_window = false, .run = [fn](Call& call, const PluginKey&) { answer_call(call, fn(call)); }};
}

commands::Answer app_info(const Call& call) {
  if (auto info = app_info_command(call.command)) return *info;
  return fail(commands::not_found_error(call.command));
}

commands::Answer shell_open(const Call& call) {
  auto path = text_arg(call, "path");
  if (!path) return fail(path.error());
  if (auto ok = capabilities::check_shell_open(*path); !ok) return fail(ok.error());
  if (auto r = opener::open_with_default(*path); !r) return fail(r.error());
  return Json(nullptr);
}

commands::Answer emit_event(const Call& call) {
  auto event = text_arg(call, "event");
  if (!event) return fail(event.error());
  const Json* payload = call_argument(call, "payload");
  if (call.app) call.app->emit(*event, payload ? *payload : Json(nullptr));
  return Json(nullptr);
}

// A file command, run on the blocking pool; its watch events go to the calling application.
PluginEntry file_command(file_plugin::CommandFn run) {
  return {.needs_window = false, .run = [run](Call& call, const PluginKey& key) {
            Json* given = std::get_if<Json>(&call.payload);
            Json args = given ? std::move(*given) : Json::object();
            file_plugin::Emit emit;
            if (call.app)
              emit = [app = call.app](std::string_view event, const Json& payload) { app->emit(event, payload); };
            Runtime::global().run_blocking([run, name = key.command, args = std::move(args), emit = std::move(emit),
                                            respond = std::move(call.respond)] { respond(run(name, args, emit)); });
          }};
}
}  // namespace

PluginTable plugin_table() {
  PluginTable table;
  table.add("app", "", answering(app_info));
  table.add("event", "listen", answering([](const Call&) { return Json(g_next_listener.fetch_add(1)); }));
  table.add("event", "unlisten", answering([](const Call&) { return Json(nullptr); }));
  table.add("event", "emit", answering(emit_event));
  table.add("event", "emit_to", answering(emit_event));
  for (const auto& command : file_plugin::commands())
    table.add("fs", std::string(command.name), file_command(command.run));
  // Any other name, such as the scope names that the file grants list beside their commands.
  table.add("fs", "", file_command(file_plugin::unsupported_command));
  table.add("shell", "open", answering(shell_open));

  // Given their handlers by the window shell.
  table.add_window_command("window");
  table.add_window_command("webview");
  table.add_window_command("dialog");
  table.add_window_command("process", "restart");
  table.add_window_command("updater");
  return table;
}

}  // namespace quillora::shell
