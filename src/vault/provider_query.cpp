/*
 * Guards and normalises the provider text of a credential search. Validation walks the UTF-8 code
 * points through a character filter, then looks for listed words in the lower-cased text. The
 * search key uses the same lower-casing but does no checking, so callers validate first. ICU's
 * root locale keeps the results independent of the machine's language.
 */
#include "vault/provider_query.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillora::vault {

namespace {
bool allowed(UChar32 c) {
  if (c < 0) return false;  // not UTF-8
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_';
  }
  // Non-ASCII letters pass here, such as "é" or "中"; digits and other numbers need the category
  // test below, because they are not alphabetic.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

Status validate_provider_query(std::string_view provider) {
  const auto* s = reinterpret_cast<const uint8_t*>(provider.data());
  const auto len = static_cast<int32_t>(provider.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // U8_NEXT moves i past the sequence itself, which is why the loop has no increment, and sets c
    // negative for ill-formed bytes.
    U8_NEXT(s, i, len, c);
    if (!allowed(c))
      return fail(
          "Provider parameter contains invalid characters. Only alphanumeric characters, spaces, dashes, and "
          "underscores are allowed.");
  }
  static constexpr std::string_view kDangerous[] = {"select", "insert", "update", "delete", "drop", "union",
                                                    "exec",   "execute", ";",     "'",      "\"",   "--"};
  std::string lower = unicode_lower(provider);
  // The match is by substring, so "Dropbox" is refused for its "drop".
  for (auto word : kDangerous)
    if (lower.find(word) != std::string::npos) return fail("Provider parameter contains potentially dangerous content.");
  return {};
}

std::string provider_search_key(std::string_view provider) {
  std::string key = unicode_lower(provider);
  // Going byte by byte cannot split a character: in UTF-8, bytes below 0x80 occur only as ASCII.
  for (auto& c : key)
    if (c == ' ' || c == '-') c = '_';
  return key;
}

}  // namespace quillora::vault
