// The updater's page commands: check the manifest, then download, verify and install over the
// running program. The work runs on the blocking pool.
#include <mutex>
#include <unistd.h>

#include "runtime/runtime.hpp"
#include "shell/gtk/core_glue.hpp"
#include "shell/gtk/plugin_extras.hpp"
#include "shell/updater.hpp"

namespace quillora::shell::gtk {

namespace {
// Guards g_pending, since commands run on pool threads and a check may overlap an install.
std::mutex g_mutex;
std::optional<updater::Manifest> g_pending;  // the update the last check found

std::filesystem::path installed_program() {
  // readlink writes no terminating NUL, so the path is built from the returned length; a failed
  // read gives an empty path, which run turns into an error.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::filesystem::path(std::string(buf, static_cast<size_t>(n))) : std::filesystem::path();
}

Result<Json> run(std::string_view cmd) {
  const std::string current = glue::version();
  if (cmd == "check") {
    QT_TRY(auto found, updater::check(glue::update_endpoint(), current));
    std::lock_guard l(g_mutex);
    // A check that finds nothing also clears what an earlier one found.
    g_pending = found;
    if (!found) return Json(nullptr);
    return updater::update_json(*found, current);
  }
  if (cmd == "download_and_install" || cmd == "download" || cmd == "install") {
    std::optional<updater::Manifest> m;
    {
      // Copied out under the lock, so that a long download does not hold up a check.
      std::lock_guard l(g_mutex);
      m = g_pending;
    }
    // With no update remembered, the install looks for one itself and leaves g_pending as it was.
    if (!m) {
      QT_TRY(auto found, updater::check(glue::update_endpoint(), current));
      if (!found) return fail("no update available");
      m = found;
    }
    auto target = installed_program();
    if (target.empty()) return fail("cannot find the installed program");
    QT_TRY_VOID(updater::download_and_install(*m, glue::update_public_key(), current, target));
    return Json(nullptr);
  }
  return fail("unknown updater command: " + std::string(cmd));
}
}  // namespace

void handle_updater_call(commands::Call& call, std::string_view cmd) {
  // The task may run after this call has returned, so it owns a copy of the command's text and the
  // moved responder.
  std::string name(cmd);
  Runtime::global().run_blocking([name, respond = std::move(call.respond)] { respond(run(name)); });
}

}  // namespace quillora::shell::gtk
