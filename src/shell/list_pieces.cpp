#include "shell/list_pieces.hpp"

#include <algorithm>
#include <cstdint>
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

// The scan of the list reads it 64 bytes at a time: a bit for each byte that is a quote, a
// backslash, a bracket or a comma; from those, which bytes are escaped and which lie inside
// strings, for a whole block at once; only the brackets outside strings, and the commas between
// them at the list's own depth, are then looked at one by one.
struct Block {
  uint64_t quote = 0, backslash = 0, bracket = 0, comma = 0;
};

Block block_of(const char* p) {
  Block b;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(',');
  // '[' and ']' differ from '{' and '}' by the bit 0x20 alone.
  const __m128i lower = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, lower);
    const __m128i brackets = _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close));
    const int shift = 16 * i;
    auto bits = [&](__m128i m) { return uint64_t(uint32_t(_mm_movemask_epi8(m))) << shift; };
    b.quote |= bits(_mm_cmpeq_epi8(v, quote));
    b.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    b.bracket |= bits(brackets);
    b.comma |= bits(_mm_cmpeq_epi8(v, comma));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = p[i];
    const uint64_t bit = uint64_t(1) << i;
    if (c == '"') b.quote |= bit;
    if (c == '\\') b.backslash |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']') b.bracket |= bit;
    if (c == ',') b.comma |= bit;
  }
#endif
  return b;
}

// The bytes escaped by a backslash (those right after a run of an odd number of backslashes);
// `odd_before` carries whether the block before ended inside such a run.
uint64_t escaped_bytes(uint64_t backslash, uint64_t& odd_before) {
  const uint64_t even_bits = 0x5555555555555555ULL, odd_bits = ~even_bits;
  const uint64_t starts = backslash & ~(backslash << 1);
  const uint64_t even_start_mask = even_bits ^ odd_before;
  const uint64_t even_starts = starts & even_start_mask, odd_starts = starts & ~even_start_mask;
  const uint64_t even_carries = backslash + even_starts;
  uint64_t odd_carries;
  const bool ends_odd = __builtin_add_overflow(backslash, odd_starts, &odd_carries);
  odd_carries |= odd_before;
  odd_before = ends_odd ? 1 : 0;
  const uint64_t even_carry_ends = even_carries & ~backslash, odd_carry_ends = odd_carries & ~backslash;
  return (even_carry_ends & odd_bits) | (odd_carry_ends & even_bits);
}

// A bit for each byte from an opening quote up to (not with) its closing one.
uint64_t inside_strings(uint64_t quotes, uint64_t& inside_before) {
  uint64_t x = quotes;
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  x ^= inside_before;
  inside_before = static_cast<uint64_t>(static_cast<int64_t>(x) >> 63);
  return x;
}

// Where each item of the list held in text[first, end) ends: the comma after it, or `end` for
// the last one. False when a string is left open, brackets do not pair or a place between commas
// holds no item.
bool item_ends(std::string_view text, size_t first, size_t end, std::vector<size_t>& ends) {
  const char* const base = text.data();
  size_t item = first;  // where the item being read begins
  // Whether text[item, at) holds more than spaces.
  auto holds_item = [&](size_t at) {
    while (at > item && is_space(base[at - 1])) --at;
    return at > item;
  };
  uint64_t odd_before = 0, inside_before = 0;
  int depth = 0;
  for (size_t at = first; at < end; at += 64) {
    const char* p = base + at;
    char tail[64];
    if (end - at < 64) {  // the last block, filled up with spaces
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, end - at);
      p = tail;
    }
    const Block b = block_of(p);
    const uint64_t outside = ~inside_strings(b.quote & ~escaped_bytes(b.backslash, odd_before), inside_before);
    // Between two brackets the depth stays the same: only the commas of stretches at the list's
    // own depth are looked at.
    const uint64_t commas = b.comma & outside;
    uint64_t brackets = b.bracket & outside;
    for (int from = 0;;) {
      const int to = brackets ? __builtin_ctzll(brackets) : 64;
      if (depth == 0 && to > from) {
        uint64_t stretch = (to == 64 ? ~uint64_t(0) : (uint64_t(1) << to) - 1) & ~((uint64_t(1) << from) - 1);
        for (uint64_t m = commas & stretch; m; m &= m - 1) {
          const size_t pos = at + static_cast<size_t>(__builtin_ctzll(m));
          if (!holds_item(pos)) return false;
          ends.push_back(pos);
          item = pos + 1;
        }
      }
      if (!brackets) break;
      const char c = base[at + static_cast<size_t>(to)];
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth < 0) {
        return false;
      }
      brackets &= brackets - 1;
      from = to + 1;
    }
  }
  if (depth != 0 || inside_before || odd_before || !holds_item(end)) return false;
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
