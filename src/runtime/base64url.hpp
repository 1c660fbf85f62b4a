#pragma once
// The URL-safe base64 alphabet of RFC 4648 section 5 without padding, as tokens and PKCE use it.
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillora::base64url {

std::string encode(std::string_view bytes);

// Strict: no "=", nothing outside the alphabet, no 4n+1 lengths, unused bits of the last symbol
// zero. Errors: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {index}.".
Result<std::string> decode(std::string_view text);

}  // namespace quillora::base64url
