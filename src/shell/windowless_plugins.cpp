// The plugin commands that need no window: file access inside the file scope (on the blocking
// pool), opening with the system handler by the open rule, and the page's events.
#include "shell/windowless_plugins.hpp"

#include <atomic>

#include "runtime/opener.hpp"
#include "runtime/runtime.hpp"
#include "shell/capabilities.hpp"
#include "shell/file_plugin.hpp"

namespace quillora::shell {

namespace {
// Shared by all calls; the atomic increment keeps ids distinct even when listen calls run on
// several threads.
std::atomic<int64_t> g_next_listener{1};

// Returns a pointer into the call's own payload, so it must not outlive the call. Null means the
// payload is not a JSON object or lacks the key; a key that is present with JSON null gives a
// non-null pointer.
const Json* arg(const commands::Call& call, const char* key) {
  const Json* j = std::get_if<Json>(&call.payload);
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

Result<std::string> text_arg(const commands::Call& call, const char* key) {
  const Json* v = arg(call, key);
  if (!v) return fail(commands::Invocation(call).value_error(key, serde::missing_field(key)));
  if (!v->is_string()) return fail(commands::Invocation(call).value_error(key, serde::invalid_type(*v, "a string")));
  return v->get<std::string>();
}
}  // namespace

// Splits "plugin:shell|open" into plugin "shell" and cmd "open". Every return of false leaves
// call.respond unmoved, so the caller can still answer.
bool run_windowless_plugin(commands::Call& call) {
  std::string_view key = call.command;
  if (!key.starts_with("plugin:")) return false;
  key.remove_prefix(7);
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  std::string plugin(key.substr(0, bar)), cmd(key.substr(bar + 1));
  // Moves the responder out before calling it, so a path may use this once only.
  auto respond = [&](commands::Answer a) {
    auto r = std::move(call.respond);
    r(std::move(a));
  };
  if (plugin == "fs") {
    const Json* args = std::get_if<Json>(&call.payload);
    // The pool task can run after this function has returned, so it owns a copy of the arguments
    // and takes the responder with it. A payload that is not JSON becomes an empty object.
    Json copy = args ? *args : Json::object();
    file_plugin::Emit emit;
    if (call.app) emit = [app = call.app](std::string_view event, const Json& payload) { app->emit(event, payload); };
    Runtime::global().run_blocking([copy = std::move(copy), cmd, emit = std::move(emit), r = std::move(call.respond)] {
      r(file_plugin::run(cmd, copy, emit));
    });
    return true;
  }
  if (plugin == "shell" && cmd == "open") {
    auto path = text_arg(call, "path");
    if (!path) {
      // The order matters: the opener is reached only once check_shell_open has accepted the path.
      respond(fail(path.error()));
    } else if (auto ok = capabilities::check_shell_open(*path); !ok) {
      respond(fail(ok.error()));
    } else if (auto r = opener::open_with_default(*path); !r) {
      respond(fail(r.error()));
    } else {
      respond(Json(nullptr));
    }
    return true;
  }
  if (plugin == "event") {
    if (cmd == "listen") {
      respond(Json(g_next_listener.fetch_add(1)));
      return true;
    }
    if (cmd == "unlisten") {
      respond(Json(nullptr));
      return true;
    }
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = text_arg(call, "event");
      if (!event) {
        respond(fail(event.error()));
        return true;
      }
      const Json* payload = arg(call, "payload");
      // Without an app the event goes nowhere, yet the page still gets its null answer.
      if (call.app) call.app->emit(*event, payload ? *payload : Json(nullptr));
      respond(Json(nullptr));
      return true;
    }
  }
  return false;
}

}  // namespace quillora::shell
