/*
 * Converts JSON values between the two JSON types, writes them as text, and renders values and
 * optionals in a tagged debug form such as "Some(...)" or "Null". Parsing and writing catch the
 * library's exceptions and return an empty optional or a failed Result instead. The debug forms
 * are for reading and are not JSON.
 */
#include "magic/json_text.hpp"

#include <fmt/format.h>

namespace quillora::magic {

// Rebuilds the value level by level; key order comes from SortedJson itself as members are
// inserted. Signed and unsigned integers are copied separately, so numbers above the int64_t range
// keep their value.
SortedJson sorted(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      SortedJson out = SortedJson::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(it.value());
      return out;
    }
    case Json::value_t::array: {
      SortedJson out = SortedJson::array();
      for (const auto& e : value) out.push_back(sorted(e));
      return out;
    }
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>();
    case Json::value_t::number_unsigned: return value.get<uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    // Null lands here, and so does any type without a case above, such as binary data.
    default: return nullptr;
  }
}

std::optional<SortedJson> parse_sorted(std::string_view text) {
  // The limits are checked before the parser sees the text. A text of "null" parses, so it gives a
  // present value, unlike a failure.
  if (!check_json_limits(text)) return std::nullopt;
  try {
    return SortedJson::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
Result<std::string> dump(const SortedJson& value, int indent) {
  try {
    // Strict handling makes the library throw on a string that is not valid UTF-8, which becomes a
    // failure here instead of altered text.
    return value.dump(indent, ' ', false, SortedJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
}  // namespace

Result<std::string> pretty_json(const SortedJson& value) { return dump(value, 2); }
// A negative indent puts everything on one line.
Result<std::string> compact_json(const SortedJson& value) { return dump(value, -1); }

std::string pretty_json_or(const SortedJson& value, std::string_view stand_in) {
  auto text = pretty_json(value);
  return text ? *text : std::string(stand_in);
}

// Recursive, with members in the value's own order: [true, null] becomes "Array [Bool(true),
// Null]".
std::string debug_rendering(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out += first ? "" : ", ";
        first = false;
        out += quoted_debug(it.key()) + ": " + debug_rendering(it.value());
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "Array [";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + debug_rendering(value[i]);
      return out + "]";
    }
    case Json::value_t::string: return "String(" + quoted_debug(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::null: return "Null";
    default: return "Number(" + dump_json(value) + ")";
  }
}

std::string float_text(float v) { return fmt::format("{}", v); }

std::string optional_text_form(const std::optional<std::string>& v) { return optional_debug(v); }

std::string optional_float_form(const std::optional<float>& v) {
  if (!v) return "None";
  std::string text = float_text(*v);
  // 1.0f is formatted as "1" and becomes "Some(1.0)", while 0.2f stays "0.2". The letters keep
  // exponents, "inf" and "nan" from getting a ".0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // whole values keep a fraction
  return "Some(" + text + ")";
}

std::string optional_u32_form(const std::optional<uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace quillora::magic
