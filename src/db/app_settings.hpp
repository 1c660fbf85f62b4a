#pragma once
// The program's stored settings: one text per key in `app_settings`. A cleared setting keeps its
// row with an empty text.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "runtime/result.hpp"

namespace quillora::db {

// The text stored under `key`; nothing when the key has no row or holds no text (NULL).
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key);
// As read_setting, and nothing for an empty text too (a setting never given or cleared).
Result<std::optional<std::string>> read_nonempty_setting(Connection& conn, std::string_view key);
// Stores `value` under `key`, in place of what was there.
Status write_setting(Connection& conn, std::string_view key, std::string_view value);
// Empties the texts of `keys`; their rows stay.
Status clear_settings(Connection& conn, std::initializer_list<std::string_view> keys);

}  // namespace quillora::db
