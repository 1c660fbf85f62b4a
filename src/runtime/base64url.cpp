/*
 * Both directions shift bits through an accumulator: encode() takes in eight and gives out six,
 * decode() the reverse. Bits already given out stay above the live ones and are masked off or
 * shifted away. decode() checks the symbols first, so its main loop needs no test for -1.
 */
#include "runtime/base64url.hpp"

#include <fmt/format.h>

namespace quillora::base64url {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Pads the left-over bits with zeros on the right: "f" (0x66) gives 25, then 10 padded to
  // 100000, so "Zg".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

Result<std::string> decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (symbol_value(static_cast<unsigned char>(text[i])) < 0)
      return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  // A lone symbol after full groups of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "Zh" leaves 0001 over and is refused, so "Zg" stays the one spelling of "f".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    size_t last = text.size() - 1;
    return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace quillora::base64url
