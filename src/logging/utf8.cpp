#include "logging/utf8.hpp"

namespace quillora {

std::string decode_utf8_replacing(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = b(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The continuation bytes a lead byte takes, and the range its first one must lie in (which
    // rules out overlong forms, surrogates and values beyond U+10FFFF).
    size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) needed = 1;
    else if (lead == 0xE0) needed = 2, lower = 0xA0;
    else if (lead == 0xED) needed = 2, upper = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) needed = 2;
    else if (lead == 0xF0) needed = 3, lower = 0x90;
    else if (lead == 0xF4) needed = 3, upper = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) needed = 3;
    if (needed == 0) {  // a byte that starts no sequence
      out += kReplacement;
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken <= needed && i + taken < bytes.size()) {
      unsigned char c = b(i + taken);
      if (c < lower || c > upper) break;
      lower = 0x80, upper = 0xBF;
      ++taken;
    }
    if (taken == needed + 1) out.append(bytes.substr(i, taken));
    else out += kReplacement;  // the cut sequence is one replacement; the byte that cut it is read again
    i += taken;
  }
  return out;
}

}  // namespace quillora
