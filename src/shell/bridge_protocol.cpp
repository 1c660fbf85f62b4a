#include "shell/bridge_protocol.hpp"

#include "shell/url.hpp"

namespace quillora::shell::bridge {

namespace {
JsonWriter string_writer(std::string& out) {
  return JsonWriter([&out](const char* p, size_t n) { out.append(p, n); });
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
    call.args = std::move(*args);
  return call;
}

Status write_answer_message(JsonWriter& out, const Json& id, const commands::Answer& answer) {
  out.raw("{\"id\":");
  out.value(id);
  if (answer) {
    out.raw(",\"ok\":true,\"value\":");
    QT_TRY_VOID(answer.write_value(out));
  } else {
    out.raw(",\"ok\":false,\"value\":");
    out.value(Json(answer.error()));
  }
  out.raw("}");
  return {};
}

std::string answer_message(const Json& id, const commands::Answer& answer) {
  std::string out;
  {
    auto w = string_writer(out);
    if (!write_answer_message(w, id, answer)) return {};
    w.flush();
  }
  return out;
}

void write_event_message(JsonWriter& out, std::string_view name, const Json& payload) {
  out.raw("{\"event\":");
  out.value(Json(name));
  out.raw(",\"payload\":");
  out.value(payload);
  out.raw("}");
}

std::string event_message(std::string_view name, const Json& payload) {
  std::string out;
  {
    auto w = string_writer(out);
    write_event_message(w, name, payload);
    w.flush();
  }
  return out;
}

std::string page_script() {
  return R"JS((function (native) {
  if (window.__QUILLORA__) return;
  var listeners = new Map();
  var nextCall = 1;
  // Runs `f` as a task of its own, after what the page has queued (a frame may be drawn between).
  var later = (function () {
    var queue = [];
    var channel = new MessageChannel();
    channel.port1.onmessage = function () { var f = queue.shift(); if (f) f(); };
    return function (f) { queue.push(f); channel.port2.postMessage(null); };
  })();
  // A long list in pieces: its last items go to `firstLook` at once, the whole list resolves once
  // the pieces before them have been read, one task each.
  function takePieces(m, firstLook, resolve, reject) {
    var newest = m.newest();
    if (!Array.isArray(newest)) { reject('the answer could not be read'); return; }
    try { firstLook(newest); } catch (err) { console.error(err); }
    var parts = [];
    function next() {
      var part = m.next();
      if (part === null) { parts.push(newest); resolve(Array.prototype.concat.apply([], parts)); return; }
      if (!Array.isArray(part)) { reject('the answer could not be read'); return; }
      parts.push(part);
      later(next);
    }
    later(next);
  }
  // options.firstLook, if given, may receive the last items of a long list before the whole list
  // resolves (the same objects stand at the end of it).
  function invoke(cmd, args, options) {
    var firstLook = options && typeof options.firstLook === 'function' ? options.firstLook : null;
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var message;
      try {
        message = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      native.post(message, function (m) {
        if (!m || typeof m !== 'object') return;
        if (firstLook && typeof m.newest === 'function') takePieces(m, firstLook, resolve, reject);
        else if (m.ok) resolve(m.value); else reject(m.value);
      }, firstLook !== null);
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
  native.onevent = function (m) {
    if (!m || typeof m !== 'object') return;
    var handlers = listeners.get(m.event);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (entry) {
      try { entry[1]({ event: m.event, id: entry[0], payload: m.payload }); } catch (err) { console.error(err); }
    });
  };
  Object.defineProperty(window, '__QUILLORA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, once: once, emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
}))JS";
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
