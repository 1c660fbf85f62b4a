#pragma once
// Text columns read for magic operations and feedback, checked as UTF-8: a stored text that is not
// valid UTF-8 is a read failure, never a value that breaks a JSON writer later.
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "runtime/result.hpp"

namespace quillora::magic {

Result<std::string> stored_text(const db::Statement& st, int col, std::string_view name);
Result<std::optional<std::string>> stored_optional_text(const db::Statement& st, int col, std::string_view name);

}  // namespace quillora::magic
