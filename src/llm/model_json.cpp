/*
 * Reads providers and models from JSON and writes them back, failing with a message where the
 * input does not fit. Both model readers end in the same two routines, one for an object's members
 * and one for an array's elements, and these settle the provider first because an id is looked up
 * among that provider's ids alone. The reader of parsed JSON takes the members from the value; the
 * reader of text gathers them while parsing, since a finished object no longer shows a repeated
 * key.
 */
#include "llm/model_json.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "serde/serde.hpp"

namespace quillora::llm {

namespace {

using Members = std::vector<std::pair<std::string, Json>>;

// "unknown variant `x`, expected one of `a`, `b`, `c`"
template <size_t N>
std::string unknown_variant(std::string_view text, const std::array<std::string_view, N>& accepted) {
  std::string list;
  for (size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", accepted[i]);
  return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

// The variant name of a unit-variant enumeration value: a string, or a map with one key whose
// value is null.
Result<std::string> variant_name(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    // Refuses the empty object as well as one with several keys, which also makes begin() below
    // valid.
    if (v.size() != 1) return fail(std::string("invalid value: map, expected map with a single key"));
    const Json& body = v.begin().value();
    if (!body.is_null()) return fail(serde::invalid_type(body, "unit variant"));
    return v.begin().key();
  }
  return fail(serde::invalid_type(v, "string or map"));
}

// The same id can pass or fail by provider: "o3" gives index 2 for OpenAI, but for Gemini the
// error lists Gemini's three ids.
Result<LLMModel> model_of(LLMProvider provider, const Json& v) {
  QT_TRY(std::string id, variant_name(v));
  if (auto m = LLMModel::from_id(provider, id)) return *m;
  return fail(unknown_variant(id, provider_model_ids(provider)));
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Members in the order they come; a model given before its provider is read once the provider is known.
Result<LLMModel> model_from_members(const Members& members) {
  std::optional<LLMProvider> provider;
  std::optional<Json> pending;
  std::optional<LLMModel> model;
  // Kept apart from `model`, which stays empty while a value waits in `pending`: a second "model"
  // must be refused in that state too.
  bool seen_model = false;
  for (const auto& [key, value] : members) {
    if (key == "provider") {
      if (provider) return fail(duplicate_field("provider"));
      QT_TRY(provider, provider_from_json(value));
      if (pending) {
        QT_TRY(model, model_of(*provider, *pending));
      }
    } else if (key == "model") {
      if (seen_model) return fail(duplicate_field("model"));
      seen_model = true;
      if (provider) {
        QT_TRY(model, model_of(*provider, value));
      } else {
        // Not judged yet, so {"model":5} alone ends with the missing provider as its error.
        pending = value;
      }
    }
  }
  if (!provider) return fail(serde::missing_field("provider"));
  if (!seen_model) return fail(serde::missing_field("model"));
  // Filled by now: both keys were seen, and whichever came second ran model_of, whose failure
  // returns at once.
  return *model;
}

// Elements are judged left to right before a surplus is counted, so a bad provider in a
// three-element array is reported rather than the length.
Result<LLMModel> model_from_elements(const std::vector<Json>& elements) {
  auto too_short = [](size_t n) { return fmt::format("invalid length {}, expected {}", n, kModelTypeName); };
  if (elements.empty()) return fail(too_short(0));
  QT_TRY(LLMProvider provider, provider_from_json(elements[0]));
  if (elements.size() < 2) return fail(too_short(1));
  QT_TRY(LLMModel model, model_of(provider, elements[1]));
  if (elements.size() > 2)
    return fail(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
  return model;
}

// Where the JSON value that starts the text ends (after leading white space), scanning brackets
// and strings only; the parser itself judges what lies inside.
size_t value_end(std::string_view t) {
  size_t i = t.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return t.size();
  int depth = 0;
  bool in_string = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // For {"a":[1]} x the depth runs 1, 2, 1, 0 and 9 is returned, one past the brace. A closing
      // bracket that comes first ends the scan as well and stays in the text for the parser to
      // refuse.
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return i;
    }
  }
  return t.size();
}

// The top-level value's own members (duplicates kept) or elements, in the order they come.
struct TopLevel {
  Json value;
  Members members;
  std::vector<Json> elements;
};

Result<TopLevel> parse_top_level(std::string_view text) {
  QT_TRY_VOID(check_json_limits(text));
  TopLevel top;
  bool top_is_array = false;
  // Depth 1 is the level just inside the outer brackets. For {"a":{"b":1}} the key "a" arrives
  // there, "b" at depth 2 is passed over, and the inner object's end, again at depth 1, delivers
  // the whole value.
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t ev, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    if (depth == 0 && ev == E::array_start) top_is_array = true;
    if (depth != 1) return true;
    if (ev == E::key && !top_is_array) {
      top.members.emplace_back(parsed.get<std::string>(), Json());
    } else if (ev == E::value || ev == E::object_end || ev == E::array_end) {
      if (top_is_array) top.elements.push_back(parsed);
      else if (!top.members.empty()) top.members.back().second = parsed;
    }
    return true;
  };
  try {
    top.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return top;
}

}  // namespace

Result<LLMProvider> provider_from_json(const Json& value) {
  QT_TRY(std::string text, variant_name(value));
  if (auto p = provider_from_text(text)) return *p;
  // One slot per entry of kAllProviders; the loop writes by index, so the two lengths must stay
  // equal.
  std::array<std::string_view, 3> accepted{};
  for (size_t i = 0; i < kAllProviders.size(); ++i) accepted[i] = provider_text(kAllProviders[i]);
  return fail(unknown_variant(text, accepted));
}

Result<LLMModel> model_from_json(const Json& value) {
  if (value.is_object()) {
    Members members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), it.value());
    return model_from_members(members);
  }
  if (value.is_array()) return model_from_elements(std::vector<Json>(value.begin(), value.end()));
  return fail(serde::invalid_type(value, kModelTypeName));
}

Result<LLMModel> model_from_json_text(std::string_view text) {
  // Cuts off what follows the first value, so that the model's own errors come before a complaint
  // about trailing text.
  size_t end = value_end(text);
  QT_TRY(TopLevel top, parse_top_level(text.substr(0, end)));
  Result<LLMModel> model = top.value.is_object()  ? model_from_members(top.members)
                           : top.value.is_array() ? model_from_elements(top.elements)
                                                  : fail(serde::invalid_type(top.value, kModelTypeName));
  if (!model) return model;
  size_t rest = text.find_first_not_of(" \t\r\n", end);
  if (rest != std::string_view::npos) {
    std::string_view before = text.substr(0, rest);
    size_t line_start = before.rfind('\n');
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t column = line_start == std::string_view::npos ? rest + 1 : rest - line_start;
    return fail(fmt::format("trailing characters at line {} column {}", line, column));
  }
  return model;
}

Json to_json(LLMProvider provider) { return Json(provider_text(provider)); }

Json to_json(LLMModel model) {
  Json j = Json::object();
  j["provider"] = provider_text(model.provider);
  j["model"] = model.model_id();
  return j;
}

std::string to_json_text(LLMModel model) { return dump_json(to_json(model)); }

}  // namespace quillora::llm
