#pragma once
// JSON conventions: ordered records for answers and events, guarded reads of outside JSON.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/json_instances.hpp"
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
// A free-form value (a tool's arguments or result, a model's answer) as text: compact, every
// object's members in ascending order of their names, invalid UTF-8 replaced, never throwing.
std::string sorted_json_text(const Json& j);
// A copy of a free-form value whose objects keep their members in ascending order, for a record
// that carries one and is itself written in its declared order.
Json sorted_json(const Json& j);
// Limits of every read of outside JSON. The parser recurses once per nesting level, so deeper input
// is refused before parsing instead of exhausting the stack; the size cap bounds the memory one text
// can take.
inline constexpr size_t max_json_depth = 512;
inline constexpr size_t max_json_bytes = size_t{64} << 20;
// One request line of the headless bridge: far above any real request, which carries file paths
// and texts typed by the user, never file contents.
inline constexpr size_t max_request_line_bytes = size_t{16} << 20;

struct JsonReadOptions {
  size_t max_bytes = max_json_bytes;
  size_t max_depth = max_json_depth;
  // A key given twice in one object fails with "duplicate field `key`".
  bool refuse_duplicate_keys = false;
  // String literals at least this long are read apart from the rest of the text, each held once
  // while it is read instead of three times (the same value, the same errors).
  size_t long_string_bytes = size_t{1} << 20;
};

// The JSON reader's fault by its kind and place ("parse error at line 1, column 25: syntax error
// while parsing object - invalid string: ..."), without the text it had read: the reader's own
// message quotes the last token, which may be a secret (a token cut by a stray control character).
// `what` is the reader's message, `last_token` the token text it quotes, `byte` where it stopped.
std::string json_fault_text(std::string_view what, std::string_view last_token,
                            std::optional<size_t> byte = std::nullopt);

// Refuses text over the size or depth limit, with the error parse_json gives for it. For the few
// readers that must drive the parser themselves (callbacks, SAX, another value type).
Status check_json_limits(std::string_view text, const JsonReadOptions& options = {});
// Parses text within the default limits; an error text instead of an exception.
Result<Json> parse_json(std::string_view text);
Result<Json> parse_json(std::string_view text, const JsonReadOptions& options);
// The first place where text nests arrays and objects deeper than max_depth, if any. Linear in the
// length of the text; brackets inside strings do not count.
std::optional<size_t> find_excess_nesting(std::string_view text, size_t max_depth);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace quillora
