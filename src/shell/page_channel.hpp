#pragma once
// The messages between a window and the program's extension in the page's web process.
// - "quillora:call", page to window: the page's call message as a string ("s"); its reply carries
//   the answer message.
// - "quillora:event", window to page: one event message.
// An answer or event message's parameters are the text itself ("s") or, for a large text, the
// index ("h") of a sealed memory file in the message's descriptor list (see SealedText).
namespace quillora::shell::channel {

inline constexpr const char* call_message = "quillora:call";
inline constexpr const char* answer_message = "quillora:answer";
inline constexpr const char* event_message = "quillora:event";
// The extension's file name inside the program's extension folder.
inline constexpr const char* extension_file = "libqt_page_bridge_extension.so";
inline constexpr const char* extension_folder = "web-extensions";

}  // namespace quillora::shell::channel
