#pragma once
// The messages between a window and the program's extension in the page's web process.
// - "quillora:call", page to window: the page's call message as a string ("s"); its reply carries
//   the answer message.
// - "quillora:event", window to page: one event message.
// - "quillora:painted", page to window, without parameters: the page has painted its first frames
//   since its document loaded (sent once a document).
// An answer or event message's parameters are the text itself ("s") or, for a large text, the
// index ("h") of a sealed memory file in the message's descriptor list (see SealedText).
namespace quillora::shell::channel {

inline constexpr const char* call_message = "quillora:call";
inline constexpr const char* answer_message = "quillora:answer";
inline constexpr const char* event_message = "quillora:event";
inline constexpr const char* painted_message = "quillora:painted";
// The extension's file name inside the program's extension folder.
inline constexpr const char* extension_file = "libqt_page_bridge_extension.so";
inline constexpr const char* extension_folder = "web-extensions";

}  // namespace quillora::shell::channel

// The page bridge's names, as the page's own half (frontend/src/bridge) uses them: the page's
// global, the members of the web process's bridge object, and the members of the call, answer and
// event messages (see bridge_protocol.hpp for their forms). frontend/src/bridge/wire.ts names the
// same, and the page's tests hold the two to each other.
namespace quillora::shell {
namespace page {

inline constexpr const char* global = "__QUILLORA__";
inline constexpr const char* native_post = "post";
inline constexpr const char* native_onevent = "onevent";
inline constexpr const char* call_id = "id";
inline constexpr const char* call_command = "cmd";
inline constexpr const char* call_args = "args";
inline constexpr const char* answer_ok = "ok";
inline constexpr const char* answer_value = "value";
inline constexpr const char* pieces_count = "count";
inline constexpr const char* pieces_newest = "newest";
inline constexpr const char* pieces_read = "read";
inline constexpr const char* event_name = "event";
inline constexpr const char* event_payload = "payload";

}  // namespace page
}  // namespace quillora::shell
