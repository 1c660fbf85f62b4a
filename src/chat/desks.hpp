#pragma once
// The desks: the user's workspaces with their order. Other subsystems use the id allocator and the
// lookup by id.
#include <optional>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "db/database.hpp"
#include "runtime/result.hpp"

namespace quillora {
class AppContext;
}

namespace quillora::chat {

// A new desk id: "desk-" and 13 digits of milliseconds since 1970, from one process-wide clock that
// never gives the same value twice.
std::string next_desk_id();

// The columns of a desk row in reading order, and the reader of such a row.
inline constexpr const char* desk_columns =
    "id, name, description, category, integrations, theme, enriched_data, system_prompt, position, created_at";
Result<Desk> read_desk_row(const db::Statement& st);

// One desk by id on its own connection: an error text, none, or the desk.
Result<std::optional<Desk>> get_desk_by_id(std::string_view desk_id);

Result<std::vector<Desk>> get_desks();

struct NewDesk {
  std::string name;
  std::optional<std::string> description;
  std::string category;
  std::optional<std::string> system_prompt;
  std::optional<std::string> enriched_data;
};
// The new desk goes after every desk present: its position is read and its row written in one
// transaction, so desks made at the same time, by this process or another, never share a place.
Result<Desk> create_desk(const NewDesk& d);

// One optional text of an edit: none leaves the stored value as it is; a text, or none inside,
// replaces it with that text or with NULL.
using TextChange = std::optional<std::optional<std::string>>;

struct DeskChanges {
  std::string desk_id;
  std::string name;
  std::string category;
  TextChange description;
  TextChange system_prompt;
};
// Updates the row, reads it back and sends "desk-updated" with it. Fields the edit does not name
// keep their stored values.
Result<Desk> update_desk(AppContext& app, const DeskChanges& c);

// All positions in one transaction: a failing element leaves every position as it was.
Status update_desk_positions(const std::vector<DeskPosition>& positions);

// Deletes a desk with everything that belongs to it; the desk named "Help Desk" is refused.
Status delete_desk(std::string_view desk_id);

// Tool execution items in every conversation of the desk.
Result<int64_t> desk_tool_calls_count(std::string_view desk_id);
// Resources of the pool used within the last 30 days (the pool belongs to no desk).
Result<int64_t> recent_resources_count();

}  // namespace quillora::chat
