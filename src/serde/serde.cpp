/*
 * Turns parsed JSON into typed C++ values and words the error when a value does not fit. The
 * single-value readers check the JSON type first, then return the value or a failed Result whose
 * text comes from invalid_type or invalid_value, and both of those describe the offending value
 * through unexpected. read_record applies a list of field readers to an object or an array and
 * stops at the first failure. No state is kept between calls.
 */
#include "serde/serde.hpp"

#include "serde/record_reader.hpp"

#include <cmath>
#include <fmt/format.h>

namespace quillora::serde {

namespace {
// Whole numbers below 1e16 in magnitude keep one decimal, so 12.0 is shown as 12.0 and cannot be
// mistaken for an integer in the message. Fractions, larger values, NaN and infinities take fmt's
// default form.
std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}
}  // namespace

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return fmt::format("string {}", dump_json(v));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}
// For a value of an accepted JSON type that lies outside the target's range; invalid_type covers
// the wrong JSON type.
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}
std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

Result<std::string> as_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

namespace {
template <typename T>
Result<T> integer_in_range(const Json& v, std::string_view name) {
  // is_number_integer also holds for unsigned values, so the second test leaves those to the
  // branch below, where values above the int64_t maximum do not wrap.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    // The lower bound settles negative values: -1 fails for u32 because the minimum is 0. The
    // upper bound is compared as uint64_t because the u64 maximum does not fit in int64_t.
    if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return fail(invalid_value(v, name));
    return static_cast<T>(x);
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
    return static_cast<T>(x);
  }
  // Floats end here even when whole: 5.0 read as i64 is an invalid type, not an invalid value.
  return fail(invalid_type(v, name));
}
}  // namespace

Result<int64_t> as_i64(const Json& v) { return integer_in_range<int64_t>(v, "i64"); }
Result<int32_t> as_i32(const Json& v) { return integer_in_range<int32_t>(v, "i32"); }
Result<uint32_t> as_u32(const Json& v) { return integer_in_range<uint32_t>(v, "u32"); }
Result<uint64_t> as_u64(const Json& v) { return integer_in_range<uint64_t>(v, "u64"); }

Result<double> as_f64(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}
Result<float> as_f32(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}
Result<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Reads a record from an object (keys in the object's order; unknown keys ignored; missing required
// keys reported afterwards in field order) or from an array holding exactly one value per field.
Status read_record(const Json& v, std::string_view name, const std::vector<Field>& fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        // A bad value is reported as soon as its key is met, so it takes precedence over a missing
        // field.
        QT_TRY_VOID(fields[i].read(it.value()));
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
    return {};
  }
  if (v.is_array()) {
    size_t n = v.size();
    // The required flag plays no part here. With one value for two fields, the first reader has
    // already run when the length error is returned.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= n)
        return fail(fmt::format("invalid length {}, expected {} with {} element{}", n, name, fields.size(),
                                fields.size() == 1 ? "" : "s"));
      QT_TRY_VOID(fields[i].read(v[i]));
    }
    if (n > fields.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    return {};
  }
  return fail(invalid_type(v, name));
}

}  // namespace quillora::serde
