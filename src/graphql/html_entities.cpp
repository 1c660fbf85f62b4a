/*
 * Decodes HTML character references in one forward pass, copying all other text through unchanged.
 * At an ampersand the pass hands over to the numeric or the named reader, which appends the
 * decoded text and returns how many bytes it consumed, or appends nothing and returns 0. Decoded
 * output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
 */
#include "graphql/html_entities.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

#include "logging/utf8.hpp"

namespace quillora::graphql {

namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

// Must stay in ascending byte order of the names, because find_entity searches it by halves. A
// name that needs its closing ";" is stored with it.
constexpr Entity kEntities[] = {
#include "graphql/html_entities.inc"
};
// Counts the closing ";" as well; a longer table name could never match.
constexpr size_t kLongestName = 32;

const Entity* find_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? it : nullptr;
}

// A reference to no character, or to a surrogate, stands for U+FFFD.
void append_reference(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  append_utf8(out, cp);
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric reference at text[i] == '&', text[i+1] == '#': its length, or 0 when it is none.
size_t numeric_reference(std::string_view text, size_t i, std::string& out) {
  size_t p = i + 2;
  bool hex = p < text.size() && (text[p] == 'x' || text[p] == 'X');
  if (hex) ++p;
  size_t start = p;
  uint64_t cp = 0;
  while (p < text.size() && digit_value(text[p], hex) >= 0) {
    // The cap, one past the last code point, keeps long digit runs from overflowing and still ends
    // as U+FFFD. "&#x26;" gives 2 * 16 + 6 = 38.
    cp = std::min<uint64_t>(cp * (hex ? 16 : 10) + static_cast<uint64_t>(digit_value(text[p], hex)), 0x110000);
    ++p;
  }
  if (p == start) return 0;
  if (p < text.size() && text[p] == ';') ++p;
  append_reference(out, static_cast<uint32_t>(cp));
  return p - i;
}

// A named reference at text[i] == '&': its length, or 0 when no name matches.
size_t named_reference(std::string_view text, size_t i, std::string& out) {
  std::string_view rest = text.substr(i + 1, kLongestName);
  size_t alnum = 0;
  while (alnum < rest.size() && std::isalnum(static_cast<unsigned char>(rest[alnum]))) ++alnum;
  if (alnum == 0) return 0;
  if (alnum < rest.size() && rest[alnum] == ';') {
    if (const Entity* e = find_entity(rest.substr(0, alnum + 1))) {
      out += e->text;
      // The ampersand and the ";" add two: "&amp;" uses 3 + 2 = 5 bytes.
      return alnum + 2;
    }
  }
  // Names that HTML also accepts without ";": the longest one that prefixes the text.
  for (size_t n = alnum; n > 0; --n) {
    // For "&ampx", "ampx" fails and "amp" matches: 4 bytes are used and "x" stays.
    if (const Entity* e = find_entity(rest.substr(0, n))) {
      out += e->text;
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t used = amp + 1 < text.size() && text[amp + 1] == '#' ? numeric_reference(text, amp, out)
                                                                 : named_reference(text, amp, out);
    if (used == 0) {
      // No reference: the ampersand is kept and stepped over alone, so the loop still advances.
      out += '&';
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

}  // namespace quillora::graphql
