#pragma once
// Every fallible operation returns its value or one error text ("what failed: cause"). The few
// paths whose callers branch on why something failed carry a small kind beside the unchanged text
// (`Outcome<T>`); the kind converts away to the plain text wherever a caller only passes it on.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillora {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Why an operation failed, for the callers that act on it. The text is what users and logs see.
enum class ErrorKind : std::uint8_t {
  other,
  cancelled,  // the caller or the user stopped it
  timed_out,  // its time bound passed
  not_found,  // what it names does not exist
  closed,     // the peer or connection it needs has gone
  too_large,  // an input exceeded its size bound
  invalid,    // an answer or input could not be read
  refused,    // the service it asked answered with an error (a status outside 2xx)
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;

  Error() = default;
  // A plain text is an error of kind `other`, so texts pass into an Outcome unchanged.
  Error(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  Error(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  bool is(ErrorKind k) const { return kind == k; }
  // Passing an Outcome's error on as a plain Result keeps the text and drops the kind.
  operator std::string() const& { return text; }         // NOLINT(google-explicit-constructor)
  operator std::string() && { return std::move(text); }  // NOLINT(google-explicit-constructor)
};

template <typename T>
using Outcome = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

// The text of either kind of error.
inline const std::string& error_text(const std::string& e) { return e; }
inline const std::string& error_text(const Error& e) { return e.text; }

// An Outcome as a plain Result: the same value or the same text.
template <typename T>
Result<T> plain(Outcome<T> o) {
  if (!o) return fail(std::move(o).error().text);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*o);
  }
}

// Prefixes the error of a failed result: "Failed to get desk: " + cause.
template <typename T>
Result<T> context(Result<T> r, std::string_view prefix) {
  if (!r) return fail(std::string(prefix) + r.error());
  return r;
}

}  // namespace quillora

// Propagates the error of an expression that yields a Result or an Outcome; binds the value
// otherwise. The _CO forms do the same inside a coroutine (`co_return`); the expression may itself
// be a `co_await`.
#define QT_TRY_CAT2(a, b) a##b
#define QT_TRY_CAT(a, b) QT_TRY_CAT2(a, b)
#define QT_TRY_IMPL(ret, tmp, decl, expr)                  \
  auto tmp = (expr);                                       \
  if (!tmp) ret std::unexpected(std::move(tmp).error());   \
  decl = std::move(*tmp)
#define QT_TRY_VOID_IMPL(ret, tmp, expr)                   \
  do {                                                     \
    auto tmp = (expr);                                     \
    if (!tmp) ret std::unexpected(std::move(tmp).error()); \
  } while (0)
#define QT_TRY(decl, expr) QT_TRY_IMPL(return, QT_TRY_CAT(qt_try_, __LINE__), decl, expr)
#define QT_TRY_VOID(expr) QT_TRY_VOID_IMPL(return, qt_try_v, expr)
#define QT_CO_TRY(decl, expr) QT_TRY_IMPL(co_return, QT_TRY_CAT(qt_co_try_, __LINE__), decl, expr)
#define QT_CO_TRY_VOID(expr) QT_TRY_VOID_IMPL(co_return, qt_co_try_v, expr)
