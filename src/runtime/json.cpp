#include "runtime/json.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

namespace quillora {

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

// Builds the parsed value as the parser reads it, the same value the library's own builder makes,
// but each string is moved out of the reader's buffer instead of copied: a long text is not held a
// further time while it is parsed. Errors are the parser's own.
class MovingBuilder {
 public:
  using string_t = Json::string_t;
  explicit MovingBuilder(Json& root) : root_(root) {}
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json::value_t kind) {
    open_.push_back(place(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the arrays and objects being filled, innermost last
  Json* member_ = nullptr;   // the object member whose key was read last
};
}  // namespace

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
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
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
