#pragma once
// Reads a record given as an object or as an array with one element per field, with the error
// order of typed decoders: object members are read in the order they come (unknown keys skipped,
// a member's own error at once), missing required fields afterwards in declaration order; array
// elements in order, then the length.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::serde {

// One field of a record: its key, whether it must be present, and the reader that stores it.
struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const Json&)> read;
};

template <typename T, typename F>
Field required(std::string_view key, T& out, F reader) {
  return {key, true, [&out, reader](const Json& v) -> Status {
            QT_TRY(out, reader(v));
            return {};
          }};
}

// An optional field: null clears it.
template <typename T, typename F>
Field optional(std::string_view key, std::optional<T>& out, F reader) {
  return {key, false, [&out, reader](const Json& v) -> Status {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            QT_TRY(out, reader(v));
            return {};
          }};
}

// `name` is the record's type as the messages name it, for example "struct DeskPosition".
Status read_record(const Json& v, std::string_view name, const std::vector<Field>& fields);

}  // namespace quillora::serde
