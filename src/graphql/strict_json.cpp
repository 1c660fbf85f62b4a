/*
 * Reads a JSON text in two passes: an event scan that stops at too deep nesting and notes repeated
 * member names, then a second parse that builds the values. The scan writes straight into the new
 * document's set, under an entry made of the object's path, a NUL byte and the raw member name.
 * Nodes extend the same form of path as they step down from the root, which lets a node look its
 * own object up in that set.
 */
#include "graphql/strict_json.hpp"

#include <vector>

namespace quillora::graphql {

std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    // One pass over the input keeps a tilde made by an escape from being escaped again: a/b~
    // becomes a~1b~0.
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

namespace {

// Walks the text once: tracks the depth and the path of every object, and notes repeated names.
class RepeatScanner : public nlohmann::json_sax<Json> {
 public:
  explicit RepeatScanner(std::set<std::string>& repeats) : repeats_(repeats) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // For {"a":[{"b":1,"b":2}]} the second b is stored as /a/0, NUL, b; a third would leave the
    // set as it is.
    if (!f.names.insert(k).second) repeats_.insert(f.path + '\0' + k);
    f.key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t byte, const std::string& last_token, const nlohmann::detail::exception& e) override {
    error_ = json_fault_text(e.what(), last_token, byte);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    std::string path;
    std::string key;
    size_t index = 0;
    std::set<std::string> names;
  };

  std::string child_path() const {
    if (frames_.empty()) return "";
    const Frame& f = frames_.back();
    return f.path + "/" + (f.object ? pointer_token(f.key) : std::to_string(f.index));
  }
  // Moves an array on once an element is complete, so index names the element in progress when a
  // child opens; in an object the last key does that job.
  void advance() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  bool scalar() {
    advance();
    return true;
  }
  bool open(bool object) {
    // Checked before the push, so 127 open levels are accepted and the opening of a 128th stops
    // the scan.
    if (frames_.size() >= static_cast<size_t>(max_nesting_depth)) {
      error_ = "recursion limit exceeded: more than 127 levels of nested arrays and objects";
      return false;
    }
    frames_.push_back({object, child_path(), {}, 0, {}});
    return true;
  }
  bool close() {
    // The pop comes first, because the finished container counts as an element of its parent, not
    // of itself.
    frames_.pop_back();
    advance();
    return true;
  }

  std::set<std::string>& repeats_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

Result<StrictDocument> StrictDocument::parse(std::string_view text) {
  QT_TRY_VOID(check_json_limits(text));
  // The reader would skip a byte-order mark; an answer is exactly one JSON value and nothing else.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("parse error at line 1, column 1: a byte-order mark stands before the JSON value");
  StrictDocument doc;
  RepeatScanner scanner(doc.repeats_);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &scanner);
  } catch (const std::exception&) {
    return fail("invalid JSON");
  }
  if (!ok) return fail(scanner.error().empty() ? std::string("invalid JSON") : scanner.error());
  QT_TRY(doc.root_, parse_json(text));
  return doc;
}

// The node points into the document it came from, so it must not be used once that document is
// moved or destroyed.
StrictDocument::Node StrictDocument::Node::member(std::string_view key) const {
  return Node(doc_, &value_->find(key).value(), path_ + "/" + pointer_token(key));
}

StrictDocument::Node StrictDocument::Node::element(size_t index) const {
  return Node(doc_, &(*value_)[index], path_ + "/" + std::to_string(index));
}

bool StrictDocument::Node::repeated(std::string_view key) const {
  std::string probe = path_;
  probe += '\0';
  probe += key;
  return doc_->repeats_.contains(probe);
}

}  // namespace quillora::graphql
