#include "shell/list_pieces.hpp"

#include <cstring>

namespace quillora::shell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the quote at `quote` is escaped: it follows an odd run of backslashes.
bool escaped(std::string_view text, size_t quote) {
  size_t slashes = 0;
  while (quote > slashes && text[quote - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 1;
}

// Reads the text one way: forward from a point, or back from one (then brackets close where they
// would open, and strings end where they would begin). `at` is the edge between what has been read
// and what has not.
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
  // Past the string whose quote is next: its other quote is the first one on that is not escaped
  // (a quote inside a string always is).
  bool skip_string() {
    if constexpr (Forward) {
      for (size_t from = at_ + 1;;) {
        const void* q = std::memchr(text_.data() + from, '"', text_.size() - from);
        if (!q) return false;
        size_t quote = static_cast<size_t>(static_cast<const char*>(q) - text_.data());
        from = quote + 1;
        if (!escaped(text_, quote)) {
          at_ = from;
          return true;
        }
      }
    } else {
      for (size_t to = at_ - 1; to > 0;) {
        const void* q = memrchr(text_.data(), '"', to);
        if (!q) return false;
        size_t quote = static_cast<size_t>(static_cast<const char*>(q) - text_.data());
        if (!escaped(text_, quote)) {
          at_ = quote;
          return true;
        }
        to = quote;
      }
      return false;
    }
  }
  // Past one item of the list; stops at the comma or bracket that stands next to it.
  bool skip_value() {
    constexpr char object_in = Forward ? '{' : '}', list_in = Forward ? '[' : ']';
    constexpr char object_out = Forward ? '}' : '{', list_out = Forward ? ']' : '[';
    int depth = 0;
    bool any = false;
    while (more()) {
      char c = peek();
      if (c == '"') {
        if (!skip_string()) return false;
        any = true;
        continue;
      }
      if (c == object_in || c == list_in) {
        ++depth;
      } else if (c == object_out || c == list_out) {
        if (depth == 0) return any;
        --depth;
      } else if (c == ',' && depth == 0) {
        return any;
      }
      if (!is_space(c)) any = true;
      step();
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t at_;
};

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
  size_t begin = end, items = 0;
  while (items < std::max<size_t>(last, 1)) {
    if (!b.skip_value()) return std::nullopt;
    ++items;
    begin = b.at();
    if (!b.take(',')) return std::nullopt;  // the list's first item: a short list
  }
  Scan<true> t(text, begin);
  t.skip_space();
  ListAnswer out(text);
  out.newest_ = {t.at(), end, items};
  out.cursor_ = first;
  return out;
}

std::optional<ListAnswer::Range> ListAnswer::next(size_t each) {
  if (fault_ || done()) return std::nullopt;
  Range piece{cursor_, cursor_, 0};
  Scan<true> s(text_, cursor_);
  while (piece.items < std::max<size_t>(each, 1) && s.at() < newest_.begin) {
    if (!s.skip_value() || !s.take(',')) {
      fault_ = true;
      return std::nullopt;
    }
    piece.end = s.at() - 1;
    ++piece.items;
    s.skip_space();
  }
  if (s.at() > newest_.begin || piece.items == 0) {
    fault_ = true;
    return std::nullopt;
  }
  cursor_ = s.at();
  return piece;
}

}  // namespace quillora::shell
