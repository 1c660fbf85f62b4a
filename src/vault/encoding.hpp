#pragma once
// Text forms of sealed secrets: padded standard base64 with a strict decoder, and the UTF-8 check
// that a decrypted secret must pass. The error texts are part of the vault's contract.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quillora::vault {

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict decoding: canonical padding required, no symbols outside the alphabet, the unused bits of
// the last symbol must be zero. Errors: "Invalid symbol {byte}, offset {index}.",
// "Invalid input length: {length}", "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

// Checks that the bytes are UTF-8. Errors: "invalid utf-8 sequence of {n} bytes from index {index}"
// or "incomplete utf-8 byte sequence from index {index}".
Status check_utf8(std::string_view bytes);

}  // namespace quillora::vault
