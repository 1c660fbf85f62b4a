#include "runtime/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <vector>

#include "logging/utf8.hpp"

namespace quillora {

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sorted_json_text(const Json& j) { return dump_json(nlohmann::json(j)); }

Json sorted_json(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(sorted_json(e));
    return out;
  }
  if (!j.is_object()) return j;
  const auto& members = j.get_ref<const Json::object_t&>();
  std::vector<const Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  // The names are unique already: appended in order, without the object's own (linear) lookup.
  Json out = Json::object();
  auto& list = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  list.reserve(order.size());
  for (const auto* m : order) list.emplace_back(m->first, sorted_json(m->second));
  return out;
}

std::optional<size_t> find_excess_nesting(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

namespace {
struct DuplicateKey {
  std::string key;
};

// Reads a text only to learn how the reader fails on it: the first fault's message and token.
class FaultFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t byte, const std::string& last_token, const nlohmann::detail::exception& e) override {
    fault = json_fault_text(e.what(), last_token, byte);
    return false;
  }
  std::string fault;
};

// The fault of a text the reader refused, as json_fault_text gives it.
std::string describe_fault(std::string_view text) {
  FaultFinder finder;
  try {
    Json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {
  }
  return finder.fault.empty() ? std::string("invalid JSON") : finder.fault;
}

// A string literal of a long text that is read apart from the rest: `open` and `close` are the
// positions of its quotes, `ordinal` its place among the text's string literals (keys included).
struct LongString {
  size_t open = 0;
  size_t close = 0;
  size_t ordinal = 0;
  std::string value;
};

// The value of a string literal whose text between the quotes is `body`, when the reader would take
// it as it stands; nothing otherwise (the reader then reads it and tells what is wrong with it).
std::optional<std::string> decode_literal(std::string_view body) {
  auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
    if (at + 4 > body.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = body[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t run = i;
    while (run < body.size() && body[run] != '\\' && static_cast<unsigned char>(body[run]) >= 0x20) ++run;
    // A run ends before a backslash or a control character, never inside a multi-byte sequence.
    std::string_view plain = body.substr(i, run - i);
    if (!is_valid_utf8(plain)) return std::nullopt;
    out.append(plain);
    i = run;
    if (i == body.size()) break;
    if (body[i] != '\\' || i + 1 == body.size()) return std::nullopt;
    char escaped = body[i + 1];
    i += 2;
    switch (escaped) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = hex4(i);
        if (!unit) return std::nullopt;
        i += 4;
        uint32_t cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
          auto low = hex4(i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The string literals of `text` at least `min_bytes` long, each with its value.
std::vector<LongString> read_long_strings(std::string_view text, size_t min_bytes) {
  std::vector<LongString> found;
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    size_t open = i++;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) break;  // unterminated: the reader tells
    if (i - open - 1 >= min_bytes) {
      if (auto value = decode_literal(text.substr(open + 1, i - open - 1)))
        found.push_back(LongString{open, i, ordinal, std::move(*value)});
    }
    ++ordinal;
  }
  return found;
}

// Walks a text as if each long literal in it were empty (`""`).
class SkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  SkippingIterator() = default;
  SkippingIterator(std::string_view text, const std::vector<LongString>* skipped, size_t pos)
      : text_(text.data()), skipped_(skipped), pos_(pos) {}
  reference operator*() const { return text_[pos_]; }
  SkippingIterator& operator++() {
    ++pos_;
    if (next_ < skipped_->size() && pos_ == (*skipped_)[next_].open + 1) pos_ = (*skipped_)[next_++].close;
    return *this;
  }
  SkippingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SkippingIterator& other) const { return pos_ == other.pos_; }

 private:
  const char* text_ = nullptr;
  const std::vector<LongString>* skipped_ = nullptr;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Builds the parsed value as the parser reads it, the same value the library's own builder makes,
// but each string is moved out of the reader's buffer instead of copied: a long text is not held a
// further time while it is parsed. The long literals read apart take their place here, in the order
// of the literals. Errors are the parser's own.
class MovingBuilder {
 public:
  using string_t = Json::string_t;
  explicit MovingBuilder(Json& root, std::vector<LongString>* long_strings = nullptr)
      : root_(root), long_(long_strings) {}
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(literal(v))); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    open_.back().members.emplace_back(std::move(literal(k)), nullptr);
    return true;
  }
  bool end_object() {
    // The members go into the object at once, into room made for all of them: an object that grew
    // member by member would copy its values each time it moved (its keys are constant).
    Open done = std::move(open_.back());
    open_.pop_back();
    auto& members = done.node->get_ref<Json::object_t&>();
    members.reserve(done.members.size());
    for (auto& [k, v] : done.members) members[std::move(k)] = std::move(v);  // the last of a key wins
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  // An array or object being filled, with an object's members so far.
  struct Open {
    Json* node = nullptr;
    std::vector<std::pair<string_t, Json>> members;
  };

  string_t& literal(string_t& read) {
    size_t at = literals_++;
    if (long_ && next_long_ < long_->size() && (*long_)[next_long_].ordinal == at) return (*long_)[next_long_++].value;
    return read;
  }
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.node->is_array()) {
      auto& items = parent.node->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    Json& member = parent.members.back().second;
    member = Json(std::forward<V>(v));
    return &member;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json::value_t kind) {
    Json* node = place(kind);
    open_.push_back(Open{node, {}});
    return true;
  }

  Json& root_;
  std::vector<LongString>* long_;
  size_t literals_ = 0;   // string literals read so far, keys included
  size_t next_long_ = 0;  // the next of `long_` to take its place
  std::vector<Open> open_;  // the arrays and objects being filled, innermost last
};

// The value of a text with long string literals, read without the reader's copies of them; nothing
// when the text has none or does not parse (the plain read then gives the value or the error).
std::optional<Json> parse_with_long_strings(std::string_view text, size_t min_bytes) {
  if (text.size() < min_bytes) return std::nullopt;
  auto long_strings = read_long_strings(text, min_bytes);
  if (long_strings.empty()) return std::nullopt;
  Json value;
  MovingBuilder builder(value, &long_strings);
  try {
    Json::sax_parse(SkippingIterator(text, &long_strings, 0), SkippingIterator(text, &long_strings, text.size()),
                    &builder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return value;
}
}  // namespace

std::string json_fault_text(std::string_view what, std::string_view last_token, std::optional<size_t> byte) {
  std::string text(what);
  // "[json.exception.parse_error.101] " names the reader's own error class: not for people.
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  // The place alone, for when the quoted text cannot be cut out exactly.
  auto colon = text.find(": ");
  std::string place = colon == std::string::npos ? std::string("invalid JSON") : text.substr(0, colon);
  auto cut = [&](std::string_view quoted_form, std::string_view replacement) {
    auto at = text.find(quoted_form);
    if (at == std::string::npos) return false;
    text.replace(at, quoted_form.size(), replacement);
    return true;
  };
  if (text.find("; last read: '") != std::string::npos) {
    if (!cut(fmt::format("; last read: '{}'", last_token), "")) return place + ": unreadable JSON";
  }
  if (text.find("number overflow parsing '") != std::string::npos) {
    if (!cut(fmt::format("number overflow parsing '{}'", last_token), "number overflow")) text = "number overflow";
  }
  // A fault without its place (a number out of range) gets the byte where the reader stopped.
  if (text.find(" at line ") == std::string::npos && byte) text += fmt::format(" at byte {}", *byte);
  return text;
}

Result<Json> parse_json(std::string_view text) { return parse_json(text, JsonReadOptions{}); }

Status check_json_limits(std::string_view text, const JsonReadOptions& options) {
  if (text.size() > options.max_bytes)
    return fail(fmt::format("JSON text too large: {} bytes, the limit is {} bytes", text.size(), options.max_bytes));
  if (auto at = find_excess_nesting(text, options.max_depth))
    return fail(fmt::format("JSON nested too deeply: more than {} levels at byte {}", options.max_depth, *at));
  return {};
}

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
  QT_TRY_VOID(check_json_limits(text, options));
  try {
    if (!options.refuse_duplicate_keys) {
      if (auto read = parse_with_long_strings(text, options.long_string_bytes)) return std::move(*read);
      Json value;
      MovingBuilder builder(value);
      Json::sax_parse(text.begin(), text.end(), &builder);
      return value;
    }
    std::vector<std::unordered_set<std::string>> open_objects;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
      switch (ev) {
        case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case Json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case Json::parse_event_t::key: {
          auto key = parsed.get<std::string>();
          if (!open_objects.empty() && !open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
          break;
        }
        default: break;
      }
      return true;
    };
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const DuplicateKey& d) {
    return fail("duplicate field `" + d.key + "`");
  } catch (const nlohmann::json::exception&) {
    return fail(describe_fault(text));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight bytes at a time past plain ASCII.
    if (uint64_t w; i + 8 <= s.size()) {
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    size_t n = utf8_sequence_length(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace quillora
