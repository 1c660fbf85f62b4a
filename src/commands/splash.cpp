// close_splashscreen hands over from the splash window to the main window; check_prerequisites
// reports the Node.js runtime the program finds.
#include <array>
#include <cstdio>
#include <sys/wait.h>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/splash.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/node_runtime.hpp"

namespace quillora::commands {

Status close_splashscreen(AppContext& app) {
  WindowHost* w = app.windows();
  if (!w) return {};
  if (w->exists("splashscreen")) QT_TRY_VOID(w->close("splashscreen"));
  if (w->exists("main")) {
    QT_TRY_VOID(w->show("main"));
    (void)w->focus("main");
    // The start-up is over: what it freed goes back to the system once the page has settled.
    give_back_start_up_memory();
  }
  return {};
}

Json prerequisites_status() {
  Json j = Json::object();
  auto version = node::node_version();
  j["node_installed"] = version.has_value();
  j["node_version"] = version ? Json(*version) : Json(nullptr);
  return j;
}

void register_splash_commands(CommandTable& t) {
  t.add_async("close_splashscreen", [](const Invocation& inv) -> Result<Json> {
    QT_TRY_VOID(close_splashscreen(*inv.app()));
    return null_answer();
  });
  t.add_async("check_prerequisites", [](const Invocation&) -> Result<Json> { return prerequisites_status(); });
}

}  // namespace quillora::commands
