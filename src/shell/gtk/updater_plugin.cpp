// The updater's page commands.
#include "shell/gtk/plugin_extras.hpp"

namespace quillora::shell::gtk {

void handle_updater_call(commands::Call& call, std::string_view cmd) {
  auto respond = std::move(call.respond);
  respond(fail("updater command not available: " + std::string(cmd)));
}

}  // namespace quillora::shell::gtk
