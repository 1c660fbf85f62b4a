/*
 * Reads columns of the current row strictly: the storage class is checked before the value is
 * fetched, so a mismatch becomes an error instead of SQLite's silent conversion. The optional
 * readers let NULL through as an empty optional, and the narrower integer readers build on
 * int_column. The statement must already stand on a row, which first_row arranges.
 */
#include "db/typed_columns.hpp"

#include <fmt/format.h>
#include <limits>

namespace quillora::db {

std::string storage_class_name(int t) {
  switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // SQLITE_BLOB lands here, as would any unknown code.
    default: return "Blob";
  }
}

std::string invalid_column_type(int col, std::string_view name, int t) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(t), col, name);
}

Result<std::string> text_column(const Statement& st, int col, std::string_view name) {
  int t = st.column_type(col);
  if (t != SQLITE_TEXT) return fail(invalid_column_type(col, name, t));
  return st.column_text(col);
}

Result<std::optional<std::string>> optional_text_column(const Statement& st, int col, std::string_view name) {
  int t = st.column_type(col);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return fail(invalid_column_type(col, name, t));
  return std::optional<std::string>(st.column_text(col));
}

Result<int64_t> int_column(const Statement& st, int col, std::string_view name) {
  int t = st.column_type(col);
  if (t != SQLITE_INTEGER) return fail(invalid_column_type(col, name, t));
  return st.column_int(col);
}

Result<std::optional<int64_t>> optional_int_column(const Statement& st, int col, std::string_view name) {
  int t = st.column_type(col);
  if (t == SQLITE_NULL) return std::optional<int64_t>{};
  if (t != SQLITE_INTEGER) return fail(invalid_column_type(col, name, t));
  return std::optional<int64_t>(st.column_int(col));
}

Result<int32_t> i32_column(const Statement& st, int col, std::string_view name) {
  QT_TRY(int64_t v, int_column(st, col, name));
  // Checked before the cast, which would turn 2147483648 into -2147483648.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return fail(fmt::format("Integer {} out of range at index {}", v, col));
  return static_cast<int32_t>(v);
}

Result<bool> bool_column(const Statement& st, int col, std::string_view name) {
  QT_TRY(int64_t v, int_column(st, col, name));
  // Any non-zero integer counts as true, so 2 does too; NULL has already failed in int_column.
  return v != 0;
}

Status first_row(Statement& st) {
  QT_TRY(bool row, st.step());
  // For queries that must find something: an empty result becomes an error, and rows after the
  // first stay unread.
  if (!row) return fail(no_rows_error);
  return {};
}

}  // namespace quillora::db
