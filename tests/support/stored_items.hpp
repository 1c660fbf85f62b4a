/*
 * Fills the test database with rows through short-lived connections: the add functions each open
 * their own with test_db(), run their inserts and let it go. Database errors become
 * std::runtime_error, so a failed setup stops the test at that point. Messages need a conversation
 * id, which add_conversation returns.
 */
#pragma once
// Writes desks, conversations and stored message items straight into the test database.
#include <optional>
#include <stdexcept>
#include <string>

#include "db/database.hpp"

namespace quillora::testing {

struct StoredItem {
  std::string type;  // user, assistant, tool_execution, system
  std::optional<std::string> content;
  std::optional<std::string> tool_name;
  std::optional<std::string> parameters;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<int64_t> execution_time_ms;
  std::optional<int64_t> round_number = 1;
};

inline db::Connection test_db() {
  auto c = db::open_app_database();
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

inline void run_sql(db::Connection& c, const std::string& sql) {
  auto r = c.execute_batch(sql);
  if (!r) throw std::runtime_error(r.error());
}

inline void add_desk(const std::string& id, const std::string& category = "WORK") {
  auto c = test_db();
  // ?1 is bound once and used twice, so add_desk("d1") stores "d1" as both id and name.
  auto r = c.execute("INSERT INTO desks (id, name, category, integrations) VALUES (?1, ?1, ?2, '[]')", id, category);
  if (!r) throw std::runtime_error(r.error());
}

// A conversation of the desk (created when missing); returns its row id.
inline int64_t add_conversation(const std::string& desk_id = "desk-1") {
  auto c = test_db();
  (void)c.execute("INSERT OR IGNORE INTO desks (id, name, category, integrations) VALUES (?1, ?1, 'WORK', '[]')",
                  desk_id);
  auto r = c.execute("INSERT INTO conversations (user_id, desk_id, title) VALUES (1, ?1, 't')", desk_id);
  if (!r) throw std::runtime_error(r.error());
  // The row id belongs to the connection that did the insert, so it must be read from this same c
  // before another insert runs on it.
  return c.last_insert_rowid();
}

// Appends an item with the next sequence number.
inline void add_item(int64_t conversation_id, const StoredItem& item) {
  auto c = test_db();
  // One counter serves the whole process, not one conversation: two items for conversation A and
  // then one for B get sequences 1, 2 and 3. Order within a conversation holds, but its numbers
  // may start above 1 and have gaps.
  static int counter = 0;
  ++counter;
  auto r = c.execute(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, round_number, content, "
      "tool_name, parameters, result, error, execution_time_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      "item_" + std::to_string(counter), conversation_id, item.type, static_cast<int64_t>(counter), item.round_number,
      item.content, item.tool_name, item.parameters, item.result, item.error, item.execution_time_ms);
  if (!r) throw std::runtime_error(r.error());
}

}  // namespace quillora::testing
