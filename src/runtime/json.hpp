#pragma once
// JSON conventions: ordered records for answers and events, guarded reads of outside JSON.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace quillora {

using Json = nlohmann::ordered_json;

// An optional value, or JSON null when it is absent.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Compact JSON with invalid UTF-8 replaced, never throwing.
std::string dump_json(const Json& j);
std::string dump_json(const nlohmann::json& j);
// Parses text; an error text instead of an exception.
Result<Json> parse_json(std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace quillora
