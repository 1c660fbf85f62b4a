#include "shell/bridge_protocol.hpp"

#include "shell/url.hpp"

namespace quillora::shell::bridge {

namespace {
// Compact JSON with invalid UTF-8 replaced (as dump_json writes it), appended to `out`: a large
// value is written once, straight into its message.
void append_json(std::string& out, const Json& j) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}
}  // namespace

Result<PageCall> parse_page_message(std::string_view text) {
  if (text.size() > max_message_bytes) return fail("bridge message refused: larger than the limit");
  std::vector<RepeatedMember> repeats;
  QT_TRY(Json msg, parse_json_noting_repeats(text, {}, repeats));
  if (!msg.is_object()) return fail("bridge message refused: not an object");
  PageCall call;
  call.repeated = repeats_within(repeats, "/args");
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_integer()) return fail("bridge message refused: missing call number");
  call.id = *id;
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return fail("bridge message refused: missing command");
  call.cmd = cmd->get<std::string>();
  auto args = msg.find("args");
  if (args == msg.end() || args->is_null())
    call.args = Json::object();
  else
    call.args = *args;
  return call;
}

std::string answer_message(const Json& id, const Result<Json>& answer) {
  // The answer is written straight into the message, so that a large answer is written once.
  std::string out = "{\"id\":";
  append_json(out, id);
  out += answer ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
  if (answer)
    append_json(out, *answer);
  else
    append_json(out, Json(answer.error()));
  out += '}';
  return out;
}

std::string event_message(std::string_view name, const Json& payload) {
  std::string out = "{\"event\":";
  append_json(out, Json(name));
  out += ",\"payload\":";
  append_json(out, payload);
  out += '}';
  return out;
}

std::string_view event_delivery_function() {
  return "if (typeof message === 'string') document.dispatchEvent(new CustomEvent('__quillora_event', { detail: "
         "message }));";
}

std::string page_script() {
  return R"JS((function () {
  if (window.__QUILLORA__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var message;
      try {
        message = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('__quillora_call', { detail: message }));
    });
  }
  function unlisten(event, id) {
    var handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
  }
  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' } }).then(function (id) {
      var handlers = listeners.get(event);
      if (!handlers) { handlers = new Map(); listeners.set(event, handlers); }
      handlers.set(id, handler);
      return function () { return unlisten(event, id); };
    });
  }
  function once(event, handler) {
    var stop = null;
    return listen(event, function (e) { if (stop) stop(); handler(e); }).then(function (u) { stop = u; return u; });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }
  function read(e) {
    if (typeof e.detail !== 'string') return null;
    try { return JSON.parse(e.detail); } catch (err) { console.error(err); return null; }
  }
  document.addEventListener('__quillora_reply', function (e) {
    var m = read(e);
    if (!m) return;
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.value);
  });
  document.addEventListener('__quillora_event', function (e) {
    var m = read(e);
    if (!m) return;
    var handlers = listeners.get(m.event);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (entry) {
      try { entry[1]({ event: m.event, id: entry[0], payload: m.payload }); } catch (err) { console.error(err); }
    });
  });
  Object.defineProperty(window, '__QUILLORA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, once: once, emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

std::string relay_script() {
  return R"JS((function () {
  document.addEventListener('__quillora_call', function (e) {
    if (typeof e.detail !== 'string') return;
    window.webkit.messageHandlers.quillora.postMessage(e.detail).then(function (reply) {
      if (typeof reply === 'string') document.dispatchEvent(new CustomEvent('__quillora_reply', { detail: reply }));
    }, function () {});
  });
})();)JS";
}

bool is_own_origin(std::string_view uri) {
  auto u = parse_url(uri);
  return u && u->scheme == asset_scheme && u->has_authority && u->user_info.empty() && u->host == asset_host &&
         u->port.empty();
}

Navigation decide_navigation(std::string_view uri) {
  if (is_own_origin(uri) || uri == "about:blank") return Navigation::Allow;
  auto u = parse_url(uri);
  if (!u) return Navigation::Refuse;
  if (u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto" || u->scheme == "tel")
    return Navigation::OpenExternally;
  return Navigation::Refuse;
}

}  // namespace quillora::shell::bridge
