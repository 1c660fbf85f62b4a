#pragma once
// Member names given more than once in one object. The JSON reader keeps the last value of a
// repeated name, which is right for free-form values; the readers of records with fixed fields
// refuse a repeat, and this records where each one was so that they can.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"

namespace quillora {

struct RepeatedMember {
  std::string object;  // the JSON pointer of the object ("" for the top level)
  std::string name;    // the member name, as given
  bool operator==(const RepeatedMember&) const = default;
};

// Parses like parse_json (the same limits and error texts) and lists every repeated member name.
Result<Json> parse_json_noting_repeats(std::string_view text, const JsonReadOptions& options,
                                       std::vector<RepeatedMember>& repeats);

// The repeats inside the value at `pointer` (for example "/args"), with their objects' pointers
// made relative to it.
std::vector<RepeatedMember> repeats_within(const std::vector<RepeatedMember>& repeats, std::string_view pointer);

// The JSON pointer token of a member name ("~" as "~0", "/" as "~1").
std::string json_pointer_token(std::string_view name);

}  // namespace quillora
