#pragma once
// The page bridge's message protocol: what the page posts, the scripts that answer it and deliver
// events, and which addresses belong to our own origin.
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "runtime/json.hpp"
#include "runtime/json_members.hpp"
#include "runtime/json_writer.hpp"
#include "runtime/result.hpp"

namespace quillora::shell::bridge {

// The scheme and origin under which the embedded pages are served.
inline constexpr const char* asset_scheme = "quillora-app";
inline constexpr const char* asset_host = "localhost";
inline constexpr const char* own_origin = "quillora-app://localhost";
// Largest message accepted from a page.
inline constexpr size_t max_message_bytes = 64u * 1024u * 1024u;

// One call from the page: its number, the command (own or "plugin:…") and the arguments.
struct PageCall {
  Json id;
  std::string cmd;
  Json args;
  std::vector<RepeatedMember> repeated;  // member names given twice inside `args`
};

// Reads one posted message: {"id": <number>, "cmd": "<text>", "args": <object>}.
Result<PageCall> parse_page_message(std::string_view text);

// The answers and events travel to the page as JSON text that the page's web process turns into
// a value once; nothing of them is ever compiled as script source.
// The reply to call `id`: {"id": <id>, "ok": true, "value": <answer>} or
// {"id": <id>, "ok": false, "value": "<error text>"}. A written value's failure is passed on (the
// text written is then no reply and is dropped).
Status write_answer_message(JsonWriter& out, const Json& id, const commands::Answer& answer);
std::string answer_message(const Json& id, const commands::Answer& answer);
// One event for the page's listeners: {"event": "<name>", "payload": <payload>}.
std::string event_message(std::string_view name, const Json& payload);
void write_event_message(JsonWriter& out, std::string_view name, const Json& payload);

// The script that the web process runs in each page of the program before the page's own scripts:
// the page's own bridge module (frontend/src/bridge), embedded as it was built. It evaluates to a
// function that takes the web process's bridge object and defines the page's global over it; the
// names it shares with this side are in page_channel.hpp (namespace page).
std::string page_script();

// True when the address belongs to our own asset origin (scheme and host exact, no user info).
bool is_own_origin(std::string_view uri);

enum class Navigation { Allow, OpenExternally, Refuse };
// What a window does with a navigation: our origin loads; http, https, mailto and tel open with the
// system handler; anything else is refused.
Navigation decide_navigation(std::string_view uri);

}  // namespace quillora::shell::bridge
