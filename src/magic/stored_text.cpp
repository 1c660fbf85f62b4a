/*
 * Runs the typed column read first and the UTF-8 check second, so an error of the read is passed
 * on as it is, while an error of the check names the column's index and name.
 */
#include "magic/stored_text.hpp"

#include <fmt/format.h>

#include "db/typed_columns.hpp"
#include "runtime/json.hpp"

namespace quillora::magic {

namespace {
Status check_utf8(const std::string& text, int col, std::string_view name) {
  if (is_valid_utf8(text)) return {};
  return fail(fmt::format("Invalid UTF-8 text at index: {}, name: {}", col, name));
}
}  // namespace

Result<std::string> stored_text(const db::Statement& st, int col, std::string_view name) {
  QT_TRY(std::string text, db::text_column(st, col, name));
  QT_TRY_VOID(check_utf8(text, col, name));
  return text;
}

Result<std::optional<std::string>> stored_optional_text(const db::Statement& st, int col, std::string_view name) {
  QT_TRY(auto text, db::optional_text_column(st, col, name));
  // An absent value skips the check and is a success.
  if (text) QT_TRY_VOID(check_utf8(*text, col, name));
  return text;
}

}  // namespace quillora::magic
