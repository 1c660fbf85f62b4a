#include "shell/list_pieces.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillora::shell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text one way: forward from a point, or back from one. `at` is the edge between what
// has been read and what has not.
template <bool Forward>
class Scan {
 public:
  Scan(std::string_view text, size_t at) : text_(text), at_(at) {}
  size_t at() const { return at_; }
  bool more() const { return Forward ? at_ < text_.size() : at_ > 0; }
  // The next character to read, or NUL at the end.
  char peek() const { return more() ? text_[Forward ? at_ : at_ - 1] : '\0'; }
  void step() { Forward ? ++at_ : --at_; }
  void skip_space() {
    while (more() && is_space(peek())) step();
  }
  bool take(char c) {
    skip_space();
    if (!more() || peek() != c) return false;
    step();
    return true;
  }
  bool take(std::string_view word)
    requires Forward
  {
    skip_space();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool take_integer()
    requires Forward
  {
    skip_space();
    if (peek() == '-') step();
    size_t digits = at_;
    while (peek() >= '0' && peek() <= '9') step();
    return at_ > digits;
  }

 private:
  std::string_view text_;
  size_t at_;
};

// The first quote or backslash in [p, end), or `end`.
const char* quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// Where each item of the list held in text[first, end) ends: the comma after it, or `end` for
// the last one. One pass that follows strings (an escaped character never ends one) and brackets;
// false when a string is left open, brackets do not pair or a place between commas holds no item.
bool item_ends(std::string_view text, size_t first, size_t end, std::vector<size_t>& ends) {
  const char* const base = text.data();
  const char* p = base + first;
  const char* const stop = base + end;
  int depth = 0;
  bool any = false;  // whether the item being read has begun
  while (p < stop) {
    const char c = *p;
    if (c == '"') {
      for (++p;;) {
        p = quote_or_backslash(p, stop);
        if (p >= stop) return false;
        if (*p == '"') break;
        p += 2;  // the backslash and the character it escapes
      }
      any = true;
    } else if (c == '{' || c == '[') {
      ++depth;
      any = true;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return false;
    } else if (c == ',' && depth == 0) {
      if (!any) return false;
      ends.push_back(static_cast<size_t>(p - base));
      any = false;
    } else if (!is_space(c)) {
      any = true;
    }
    ++p;
  }
  if (depth != 0 || !any) return false;
  ends.push_back(end);
  return true;
}

}  // namespace

std::optional<ListAnswer> ListAnswer::open(std::string_view text, size_t last) {
  Scan<true> s(text, 0);
  if (!s.take('{') || !s.take("\"id\"") || !s.take(':') || !s.take_integer() || !s.take(',') ||
      !s.take("\"ok\"") || !s.take(':') || !s.take("true") || !s.take(',') || !s.take("\"value\"") ||
      !s.take(':') || !s.take('['))
    return std::nullopt;
  s.skip_space();
  const size_t first = s.at();

  Scan<false> b(text, text.size());
  if (!b.take('}') || !b.take(']')) return std::nullopt;
  b.skip_space();
  const size_t end = b.at();
  if (end <= first) return std::nullopt;

  ListAnswer out(text, first, std::max<size_t>(last, 1));
  if (!item_ends(text, first, end, out.ends_) || out.count() <= out.last_) return std::nullopt;
  out.taken_.assign(out.count(), false);
  out.untaken_ = out.count();
  return out;
}

std::optional<ListAnswer::Range> ListAnswer::items(size_t from, size_t to) {
  if (from >= to || to > count()) return std::nullopt;
  return take(from, to);
}

ListAnswer::Range ListAnswer::take(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!taken_[i]) {
      taken_[i] = true;
      --untaken_;
    }
  // An item begins right after the comma that ends the one before it (spaces are JSON's to skip).
  return {from == 0 ? first_ : ends_[from - 1] + 1, ends_[to - 1], to - from};
}

}  // namespace quillora::shell
