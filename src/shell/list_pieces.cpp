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

class Scan {
 public:
  Scan(std::string_view text, size_t at) : text_(text), at_(at) {}
  size_t at() const { return at_; }
  bool done() const { return at_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[at_]; }
  void skip_space() {
    while (!done() && is_space(text_[at_])) ++at_;
  }
  bool take(std::string_view word) {
    skip_space();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool take_integer() {
    skip_space();
    if (peek() == '-') ++at_;
    size_t digits = at_;
    while (!done() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > digits;
  }
  // Past the string whose opening quote is at the cursor.
  bool skip_string() {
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
  }
  // Past one item of the list; stops at the comma or bracket that follows it.
  bool skip_value() {
    int depth = 0;
    bool any = false;
    while (!done()) {
      char c = text_[at_];
      if (c == '"') {
        if (!skip_string()) return false;
        any = true;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return any;
        --depth;
      } else if (c == ',' && depth == 0) {
        return any;
      }
      if (!is_space(c)) any = true;
      ++at_;
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t at_;
};

// The same, from the end: `at` is just past what has been read.
class BackScan {
 public:
  BackScan(std::string_view text, size_t at) : text_(text), at_(at) {}
  size_t at() const { return at_; }
  char before() const { return at_ == 0 ? '\0' : text_[at_ - 1]; }
  void skip_space() {
    while (at_ > 0 && is_space(text_[at_ - 1])) --at_;
  }
  bool take(char c) {
    skip_space();
    if (before() != c) return false;
    --at_;
    return true;
  }
  // Before the string whose closing quote is just before the cursor: its opening quote is the
  // first one back that is not escaped (a quote inside a string always is).
  bool skip_string() {
    size_t to = at_ - 1;
    while (to > 0) {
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
  // Before one item of the list; stops just after the comma or bracket that comes before it.
  bool skip_value() {
    int depth = 0;
    bool any = false;
    while (at_ > 0) {
      char c = text_[at_ - 1];
      if (c == '"') {
        if (!skip_string()) return false;
        any = true;
        continue;
      }
      if (c == '}' || c == ']') {
        ++depth;
      } else if (c == '{' || c == '[') {
        if (depth == 0) return any;
        --depth;
      } else if (c == ',' && depth == 0) {
        return any;
      }
      if (!is_space(c)) any = true;
      --at_;
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t at_;
};

}  // namespace

std::optional<ListAnswer> ListAnswer::open(std::string_view text, size_t last) {
  Scan s(text, 0);
  if (!s.take("{") || !s.take("\"id\"") || !s.take(":") || !s.take_integer() || !s.take(",") ||
      !s.take("\"ok\"") || !s.take(":") || !s.take("true") || !s.take(",") || !s.take("\"value\"") ||
      !s.take(":") || !s.take("["))
    return std::nullopt;
  s.skip_space();
  const size_t first = s.at();

  BackScan b(text, text.size());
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
  Scan t(text, begin);
  t.skip_space();
  ListAnswer out(text);
  out.newest_ = {t.at(), end, items};
  out.cursor_ = first;
  return out;
}

std::optional<ListAnswer::Range> ListAnswer::next(size_t each) {
  if (fault_ || done()) return std::nullopt;
  Range piece{cursor_, cursor_, 0};
  Scan s(text_, cursor_);
  while (piece.items < std::max<size_t>(each, 1) && s.at() < newest_.begin) {
    if (!s.skip_value() || !s.take(",")) {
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
