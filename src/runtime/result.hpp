#pragma once
// Every fallible operation returns its value or one error text ("what failed: cause").
#include <expected>
#include <string>
#include <utility>

namespace quillora {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Prefixes the error of a failed result: "Failed to get desk: " + cause.
template <typename T>
Result<T> context(Result<T> r, std::string_view prefix) {
  if (!r) return fail(std::string(prefix) + r.error());
  return r;
}

}  // namespace quillora

// Propagates the error of an expression that yields a Result; binds the value otherwise.
#define QT_TRY_CAT2(a, b) a##b
#define QT_TRY_CAT(a, b) QT_TRY_CAT2(a, b)
#define QT_TRY_IMPL(tmp, decl, expr)              \
  auto tmp = (expr);                              \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define QT_TRY(decl, expr) QT_TRY_IMPL(QT_TRY_CAT(qt_try_, __LINE__), decl, expr)
#define QT_TRY_VOID(expr)                                       \
  do {                                                          \
    auto qt_try_v = (expr);                                     \
    if (!qt_try_v) return std::unexpected(std::move(qt_try_v).error()); \
  } while (0)
