#pragma once
// Strict column readers: a value of another storage class, or an integer out of range, is an error
// text instead of a silent conversion.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"

namespace quillora::db {

// The text of a single-row query that found no row.
inline constexpr const char* no_rows_error = "Query returned no rows";

std::string storage_class_name(int sqlite_type);
std::string invalid_column_type(int col, std::string_view name, int sqlite_type);

Result<std::string> text_column(const Statement& st, int col, std::string_view name);
Result<std::optional<std::string>> optional_text_column(const Statement& st, int col, std::string_view name);
Result<int64_t> int_column(const Statement& st, int col, std::string_view name);
Result<std::optional<int64_t>> optional_int_column(const Statement& st, int col, std::string_view name);
Result<int32_t> i32_column(const Statement& st, int col, std::string_view name);
// An integer column read as a flag: non-zero is true.
Result<bool> bool_column(const Statement& st, int col, std::string_view name);

// Steps to the first row; no row gives `no_rows_error`.
Status first_row(Statement& st);

}  // namespace quillora::db
