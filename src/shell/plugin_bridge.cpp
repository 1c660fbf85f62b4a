/*
 * Settles plugin calls in a process without a window by trying a fixed series of steps, the grant
 * check first, until one answers. A true result means the call is taken, even when it was refused.
 */
#include "shell/plugin_bridge.hpp"

#include "shell/app_configuration.hpp"
#include "shell/capabilities.hpp"

namespace quillora::shell {

std::string no_window_error(std::string_view command_key) {
  return std::string(command_key) + " needs a window, and this process has none";
}

headless::PluginHandler make_headless_plugin_handler(PluginRunner runner) {
  return [runner = std::move(runner)](commands::Call& call) -> bool {
    if (!call.command.starts_with("plugin:")) return false;
    auto respond = [&](commands::Answer a) {
      auto r = std::move(call.respond);
      r(std::move(a));
    };
    if (auto st = capabilities::check_plugin_command(call.window, call.command); !st) {
      respond(fail(st.error()));
      return true;
    }
    // A runner that returns false must leave `call.respond` in place, since the steps below still
    // answer through it.
    if (runner && runner(call)) return true;
    if (auto answer = app_info_command(call.command)) {
      respond(std::move(*answer));
      return true;
    }
    respond(fail(no_window_error(call.command)));
    return true;
  };
}

}  // namespace quillora::shell
