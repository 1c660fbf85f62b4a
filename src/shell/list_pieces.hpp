#pragma once
// A long list answer read in pieces, so that the web process can give the page the list's last
// items at once and any other part of it when the page asks, each piece turned into values on its
// own, instead of the whole text in one step that holds the page until it is done. Opening the
// answer finds where each item ends (one pass over the text that makes no value), which also tells
// how many items the list has; each piece is then cut out of the text as it is asked for.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quillora::shell {

class ListAnswer {
 public:
  // [begin, end) of the answer's text: whole items with the commas between them, no brackets.
  struct Range {
    size_t begin = 0, end = 0, items = 0;
  };

  // The successful answer {"id":<integer>,"ok":true,"value":[...]} of a page call whose list has
  // more than `last` items. Nothing when the text is not such an answer (a failure, another kind
  // of value, a shorter list) or its list does not scan as JSON text (a string left open, brackets
  // that do not pair, a place between commas with no item). `text` must outlive the answer. Each
  // range is still read as JSON by its taker, which sees any fault the scan let pass.
  static std::optional<ListAnswer> open(std::string_view text, size_t last = 100);

  // How many items the list has.
  size_t count() const { return ends_.size(); }
  // The list's last `last` items.
  Range newest() { return take(count() - last_, count()); }
  // The items [from, to) of the list; nothing when that holds no item or goes past its end.
  std::optional<Range> items(size_t from, size_t to);
  // Whether every item has been given at least once (by `newest` or `items`).
  bool done() const { return untaken_ == 0; }

 private:
  ListAnswer(std::string_view text, size_t first, size_t last) : text_(text), first_(first), last_(last) {}
  Range take(size_t from, size_t to);

  std::string_view text_;
  size_t first_;              // where the first item begins
  size_t last_;               // how many items `newest` gives
  std::vector<size_t> ends_;  // where each item ends: at the comma after it, or at the list's end
  std::vector<bool> taken_;   // which items have been given
  size_t untaken_ = 0;
};

}  // namespace quillora::shell
