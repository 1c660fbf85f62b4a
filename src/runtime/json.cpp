#include "runtime/json.hpp"

#include "runtime/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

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
    if (!options.refuse_duplicate_keys) return Json::parse(text.begin(), text.end());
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
