#pragma once
// A long list answer read from both ends, so that the web process can give the page the list's
// last items at once and the rest piece by piece from the start, each piece turned into values on
// its own, instead of the whole text in one step that holds the page until it is done. Finding
// the last items reads only them; each piece is found when it is asked for.
#include <cstddef>
#include <optional>
#include <string_view>

namespace quillora::shell {

class ListAnswer {
 public:
  // [begin, end) of the answer's text: whole items with the commas between them, no brackets.
  struct Range {
    size_t begin = 0, end = 0, items = 0;
  };

  // The successful answer {"id":<integer>,"ok":true,"value":[...]} of a page call whose list has
  // more than `last` items. Nothing when the text is not such an answer (a failure, another kind
  // of value, a shorter list) or its ends do not scan as JSON text. `text` must outlive the
  // answer. Each range is still read as JSON by its taker, which sees any fault the scan let pass.
  static std::optional<ListAnswer> open(std::string_view text, size_t last = 100);

  // The list's last `last` items.
  Range newest() const { return newest_; }
  // The next piece of at most `each` items before the newest ones, from the list's start on;
  // nothing once every item before the newest ones has been given, or when the text does not
  // scan (then `fault()`).
  std::optional<Range> next(size_t each = 1000);
  bool done() const { return cursor_ == newest_.begin; }
  bool fault() const { return fault_; }

 private:
  explicit ListAnswer(std::string_view text) : text_(text) {}
  std::string_view text_;
  Range newest_;
  size_t cursor_ = 0;  // where the next piece begins
  bool fault_ = false;
};

}  // namespace quillora::shell
