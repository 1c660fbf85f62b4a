/*
 * Converts bytes to padded standard base64 and back, and checks that text is well-formed UTF-8.
 * The decoder is strict: line breaks, missing padding and leftover bits are refused, so each byte
 * string has exactly one accepted encoding. Errors give positions in the input, and the only
 * shared data is a constant lookup table.
 */
#include "vault/encoding.hpp"

#include <array>
#include <fmt/format.h>

namespace quillora::vault {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

// Covers all 256 byte values, so any input byte can index it without a range check. Real values
// stop at 63, which keeps kInvalid distinct. The padding sign stays invalid here, so padding in an
// early quad is refused by the lookup alone.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(size_t index, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, index);
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole quads: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte left over fills two symbols, the second with four zero bits at its end: "M" (0x4D)
  // gives the values 19 and 16, hence "TQ==".
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const size_t len = text.size();
  const size_t rem = len % 4;

  // A single stray byte at the end (a line end, say) is reported as itself, not as a bad length.
  if (rem == 1) {
    unsigned char last = at(len - 1);
    if (last != kPad && kTable[last] == kInvalid) return fail(invalid_symbol(len - 1, last));
  }

  // Every quad but the last one, which may carry padding, must be four symbols of the alphabet.
  size_t body = len - rem;
  // A full last quad is held back for the padding logic: length 8 gives body 4, and so does length
  // 6, whose last two characters form a partial quad.
  if (rem == 0) body = len >= 4 ? len - 4 : 0;

  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = kTable[at(i + k)];
      if (v == kInvalid) return fail(invalid_symbol(i + k, at(i + k)));
      n = (n << 6) | v;
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  }

  // The last (possibly partial) quad.
  size_t morsel_count = 0;
  size_t padding = 0;
  size_t first_padding = 0;
  unsigned char last_symbol = 0;
  uint8_t morsels[4] = {0, 0, 0, 0};
  for (size_t k = 0; body + k < len; ++k) {
    unsigned char c = at(body + k);
    if (c == kPad) {
      // Padding may only follow at least two symbols of the quad.
      if (k < 2) return fail(invalid_symbol(body + k, c));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding: the first padding byte is the culprit.
    if (padding > 0) return fail(invalid_symbol(body + first_padding, kPad));
    uint8_t v = kTable[c];
    if (v == kInvalid) return fail(invalid_symbol(body + k, c));
    last_symbol = c;
    morsels[morsel_count++] = v;
  }
  // One symbol holds 6 bits, too few for a byte: "A" fails with length 1. Empty input passes and
  // decodes to nothing.
  if (len > 0 && morsel_count < 2) return fail(fmt::format("Invalid input length: {}", body + morsel_count));
  // Symbols and padding must fill the quad, so "TQ" is refused while "TQ==" passes.
  if ((padding + morsel_count) % 4 != 0) return fail(std::string("Invalid padding"));

  const size_t tail_bytes = morsel_count * 6 / 8;
  // The 6-bit values are packed from the top of the word down, so the first output byte sits in
  // the highest 8 bits.
  uint32_t n = (static_cast<uint32_t>(morsels[0]) << 26) | (static_cast<uint32_t>(morsels[1]) << 20) |
               (static_cast<uint32_t>(morsels[2]) << 14) | (static_cast<uint32_t>(morsels[3]) << 8);
  uint32_t unused = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  // Bits below the last whole byte must be zero, or several texts would decode to the same bytes.
  // "TQ==" passes; "TR==" has the values 19 and 17, leaves a set bit and is refused as symbol 82
  // at offset 1.
  if ((n & unused) != 0)
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsel_count - 1));
  for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<char>((n >> (24 - 8 * k)) & 0xFF));
  return out;
}

// Reports the first fault by the index where its sequence starts. Input that ends inside a
// sequence is called incomplete, as with E2 82 alone, while a wrong byte makes it invalid.
Status check_utf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const size_t len = s.size();
  size_t i = 0;
  while (i < len) {
    const size_t start = i;
    auto invalid = [&](size_t n) {
      return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, start));
    };
    auto incomplete = [&] { return fail(fmt::format("incomplete utf-8 byte sequence from index {}", start)); };
    unsigned char first = b(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Width 0 covers bytes that cannot start a sequence: continuation bytes, C0 and C1 (overlong
    // forms) and F5 upwards (beyond U+10FFFF).
    int width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3 : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    if (width == 0) return invalid(1);
    if (++i >= len) return incomplete();
    unsigned char second = b(i);
    if (width == 2) {
      if (!cont(second)) return invalid(1);
    } else if (width == 3) {
      // The second byte has a narrower range after two of the leads: E0 needs at least A0, or the
      // form is overlong, and ED at most 9F, or it encodes a surrogate. ED A0 80 therefore fails
      // with a length of 1.
      bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && cont(second));
      if (!ok) return invalid(1);
      if (++i >= len) return incomplete();
      if (!cont(b(i))) return invalid(2);
    } else {
      // Likewise F0 needs at least 90 to rule out overlong forms, and F4 at most 8F to stay within
      // U+10FFFF.
      bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      if (!ok) return invalid(1);
      if (++i >= len) return incomplete();
      if (!cont(b(i))) return invalid(2);
      if (++i >= len) return incomplete();
      if (!cont(b(i))) return invalid(3);
    }
    ++i;
  }
  return {};
}

}  // namespace quillora::vault
