/*
 * Turns the text a page posts into a PageCall, writes answers and events back as JSON text, and
 * sorts addresses into those a window loads, hands to the system or refuses. The write_* functions
 * emit a message piece by piece into a JsonWriter, and the *_message functions run them over a
 * string. A call's id goes out again in its answer, which pairs the two.
 */
#include "shell/bridge_protocol.hpp"

#include "shell/page_channel.hpp"
#include "shell/url.hpp"

// The page bridge's script as built (src/shell/page_bridge_script.S), a NUL byte after its end.
extern "C" const char qt_page_bridge_script[];
extern "C" const char qt_page_bridge_script_end[];

namespace quillora::shell::bridge {

namespace {
// The writer keeps a reference to `out`, so the string must outlive it; the callers below end the
// writer's block before they return the string.
JsonWriter string_writer(std::string& out) {
  return JsonWriter([&out](const char* p, size_t n) { out.append(p, n); });
}

// `{"<name>":` for the message's first member, `,"<name>":` for each after it (the names need no
// escapes).
void member(JsonWriter& out, const char* name, bool first = false) {
  out.raw(first ? "{\"" : ",\"");
  out.raw(name);
  out.raw("\":");
}
}  // namespace

Result<PageCall> parse_page_message(std::string_view text) {
  if (text.size() > max_message_bytes) return fail("bridge message refused: larger than the limit");
  std::vector<RepeatedMember> repeats;
  QT_TRY(Json msg, parse_json_noting_repeats(text, {}, repeats));
  if (!msg.is_object()) return fail("bridge message refused: not an object");
  PageCall call;
  call.repeated = repeats_within(repeats, std::string("/") + page::call_args);
  auto id = msg.find(page::call_id);
  if (id == msg.end() || !id->is_number_integer()) return fail("bridge message refused: missing call number");
  // Kept as Json, so the answer carries back the same value.
  call.id = *id;
  auto cmd = msg.find(page::call_command);
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return fail("bridge message refused: missing command");
  call.cmd = cmd->get<std::string>();
  auto args = msg.find(page::call_args);
  // Missing and null arguments both become {}; any other value, even an array, is passed on as it
  // came.
  if (args == msg.end() || args->is_null())
    call.args = Json::object();
  else
    call.args = std::move(*args);
  return call;
}

Status write_answer_message(JsonWriter& out, const Json& id, const commands::Answer& answer) {
  member(out, page::call_id, true);
  out.value(id);
  member(out, page::answer_ok);
  out.raw(answer ? "true" : "false");
  member(out, page::answer_value);
  if (answer)
    QT_TRY_VOID(answer.write_value(out));
  else
    out.value(Json(answer.error()));
  out.raw("}");
  return {};
}

std::string answer_message(const Json& id, const commands::Answer& answer) {
  std::string out;
  {
    auto w = string_writer(out);
    // A value that fails midway leaves half a message in `out`; it is dropped, and the caller gets
    // an empty string.
    if (!write_answer_message(w, id, answer)) return {};
    w.flush();
  }
  return out;
}

void write_event_message(JsonWriter& out, std::string_view name, const Json& payload) {
  member(out, page::event_name, true);
  out.value(Json(name));
  member(out, page::event_payload);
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

std::string page_script() { return std::string(qt_page_bridge_script, qt_page_bridge_script_end); }

bool is_own_origin(std::string_view uri) {
  auto u = parse_url(uri);
  // A port or a user name is enough to fail, even with the right scheme and host.
  return u && u->scheme == asset_scheme && u->has_authority && u->user_info.empty() && u->host == asset_host &&
         u->port.empty();
}

Navigation decide_navigation(std::string_view uri) {
  if (is_own_origin(uri) || uri == "about:blank") return Navigation::Allow;
  auto u = parse_url(uri);
  if (!u) return Navigation::Refuse;
  if (u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto" || u->scheme == "tel")
    return Navigation::OpenExternally;
  // Our own scheme with another host ends here too.
  return Navigation::Refuse;
}

}  // namespace quillora::shell::bridge
