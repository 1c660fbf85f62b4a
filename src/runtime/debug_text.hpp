#pragma once
// A text in double quotes with quotes, backslashes and control characters escaped ("a\"b\n"),
// the form log lines and phase texts use to show a value exactly.
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

std::string quoted_debug(std::string_view text);
// An optional text in the same form: None, or Some("text").
std::string optional_debug(const std::optional<std::string>& text);

}  // namespace quillora
