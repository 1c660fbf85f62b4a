#pragma once
// How the magic operations write JSON into prompts, log phases and results: object members in
// ascending order, pretty (two spaces) or compact, and never an exception (the caller's stand-in
// text takes the place of a value that cannot be written).
#include <optional>
#include <string>
#include <string_view>

#include "runtime/debug_text.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::magic {

using SortedJson = nlohmann::json;

SortedJson sorted(const Json& value);
// Parses a stored or received text; nothing when it is not one JSON value.
std::optional<SortedJson> parse_sorted(std::string_view text);

// Two-space indentation; the writer's message when the value cannot be written (invalid UTF-8).
Result<std::string> pretty_json(const SortedJson& value);
Result<std::string> compact_json(const SortedJson& value);
std::string pretty_json_or(const SortedJson& value, std::string_view stand_in);

// A diagnostic rendering that names each value's kind: Object {"a": Number(1)}, String("x"), ...
std::string debug_rendering(const Json& value);

// Text forms of an optional argument: None, Some("text"), Some(0.5), Some(6000).
std::string optional_text_form(const std::optional<std::string>& v);
std::string optional_float_form(const std::optional<float>& v);
std::string optional_u32_form(const std::optional<uint32_t>& v);
// The shortest decimal form that reads back as the same 32-bit value ("0.3", "1").
std::string float_text(float v);

}  // namespace quillora::magic
