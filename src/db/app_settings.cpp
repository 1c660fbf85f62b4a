/*
 * Reads and writes single settings through prepared statements, with keys and values bound as
 * parameters and never joined into the SQL.
 */
#include "db/app_settings.hpp"

#include <sqlite3.h>

namespace quillora::db {

Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
  QT_TRY(auto st, conn.prepare("SELECT value FROM app_settings WHERE key = ?1"));
  st.bind(1, key);
  QT_TRY(bool row, st.step());
  // A stored number or blob counts as absent too, not only NULL.
  if (!row || st.column_type(0) != SQLITE_TEXT) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}

Result<std::optional<std::string>> read_nonempty_setting(Connection& conn, std::string_view key) {
  QT_TRY(auto value, read_setting(conn, key));
  if (value && value->empty()) value.reset();
  return value;
}

Status write_setting(Connection& conn, std::string_view key, std::string_view value) {
  QT_TRY_VOID(conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
  return {};
}

Status clear_settings(Connection& conn, std::initializer_list<std::string_view> keys) {
  // One statement, so the keys are emptied together or not at all.
  std::string sql = "UPDATE app_settings SET value = '' WHERE key IN (";
  // Two keys give "?1, ?2"; no keys give an empty list, which SQLite accepts and which matches no
  // row.
  for (size_t i = 1; i <= keys.size(); ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  sql += ")";
  QT_TRY(auto st, conn.prepare(sql));
  // SQLite numbers parameters from 1, matching the placeholders built above.
  int index = 1;
  for (std::string_view key : keys) st.bind(index++, key);
  QT_TRY_VOID(st.execute());
  return {};
}

}  // namespace quillora::db
