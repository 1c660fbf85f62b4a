#pragma once
// JSON reading with the well-known wording of typed decoders:
//   invalid type: string "5", expected i64 / missing field `x` / invalid length 2, expected ...
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::serde {

// "string \"5\"", "integer `12`", "floating point `12.5`", "boolean `true`", "null", "sequence", "map".
std::string unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string missing_field(std::string_view field);

Result<std::string> as_string(const Json& v);
Result<int64_t> as_i64(const Json& v);
Result<int32_t> as_i32(const Json& v);
Result<uint32_t> as_u32(const Json& v);
Result<uint64_t> as_u64(const Json& v);
Result<float> as_f32(const Json& v);
Result<double> as_f64(const Json& v);
Result<bool> as_bool(const Json& v);

// Reads an optional field of an object: missing or null gives nothing.
template <typename T, typename F>
Result<std::optional<T>> optional_field(const Json& obj, std::string_view key, F reader) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  QT_TRY(T v, reader(*it));
  return std::optional<T>(std::move(v));
}
// Reads a required field of an object.
template <typename T, typename F>
Result<T> required_field(const Json& obj, std::string_view key, F reader) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(missing_field(key));
  return reader(*it);
}

// A list whose every element is read by `reader`.
template <typename T, typename F>
Result<std::vector<T>> as_list(const Json& v, F reader) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    QT_TRY(T x, reader(e));
    out.push_back(std::move(x));
  }
  return out;
}
// A map text -> T.
template <typename T, typename F>
Result<std::map<std::string, T>> as_map(const Json& v, F reader) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    QT_TRY(T x, reader(it.value()));
    out.emplace(it.key(), std::move(x));
  }
  return out;
}

}  // namespace quillora::serde
