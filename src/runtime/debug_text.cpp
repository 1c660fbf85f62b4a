/*
 * Builds the escaped text byte by byte, so an embedded NUL is shown and does not end it.
 */
#include "runtime/debug_text.hpp"

#include <fmt/format.h>

namespace quillora {

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted_debug(*text) + ")" : "None";
}

}  // namespace quillora
