/*
 * Stores, lists, renames and deletes the conversations of a desk, and prints the conversation and
 * session tables for debugging. Each operation opens its own database connection and shares no
 * state in memory with the others. Creating a conversation also sends an analytics event, and
 * renaming one tells the page through an application event, in both cases after the database has
 * been written. Database errors go back to the caller, except where a value serves analytics only
 * or the debug text can show the error in place.
 */
#include "chat/conversations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "analytics/analytics.hpp"
#include "db/database.hpp"
#include "db/typed_columns.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "runtime/time_text.hpp"

namespace quillora::chat {

namespace {

// Columns are read by position, so both queries that use this must select id, title, desk_id,
// created_at and message_count in that order. The names passed along do not choose the column.
Result<Conversation> read_conversation_row(const db::Statement& st) {
  Conversation c;
  QT_TRY(c.id, db::int_column(st, 0, "id"));
  QT_TRY(c.title, db::text_column(st, 1, "title"));
  QT_TRY(c.desk_id, db::text_column(st, 2, "desk_id"));
  QT_TRY(c.created_at, db::text_column(st, 3, "created_at"));
  QT_TRY(c.message_count, db::int_column(st, 4, "message_count"));
  return c;
}

// Logs ids and message counts only; the titles, which are the user's own text, are left out.
void log_conversations_loaded(std::string_view desk_id, const std::vector<Conversation>& list) {
  std::vector<std::pair<int64_t, int64_t>> counts;
  counts.reserve(list.size());
  for (const auto& c : list) counts.emplace_back(c.id, c.message_count);
  logging::log_conversations_loaded(desk_id, list.size(), counts);
}
}  // namespace

// One unreadable row fails the whole list instead of being skipped. A desk without conversations
// gives an empty list, not an error. Conversations updated at the same instant are ordered by id,
// highest first.
Result<std::vector<Conversation>> get_conversations_for_desk(int64_t user_id, std::string_view desk_id) {
  QT_TRY(auto conn, db::open_app_database());
  // updated_at holds two text forms (RFC 3339 from creation, the database form from item saves):
  // order by the instant they denote, not by the text.
  QT_TRY(auto st, conn.prepare("SELECT id, title, desk_id, created_at, message_count FROM conversations "
                               "WHERE user_id = ?1 AND desk_id = ?2 ORDER BY julianday(updated_at) DESC, id DESC"));
  st.bind_all(user_id, desk_id);
  std::vector<Conversation> out;
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(auto c, read_conversation_row(st));
    out.push_back(std::move(c));
  }
  log_conversations_loaded(desk_id, out);
  return out;
}

Result<int64_t> create_conversation_for_desk(int64_t user_id, std::string_view desk_id) {
  QT_TRY(auto conn, db::open_app_database());
  // The category and the count below serve the analytics event only. A missing desk or a failed
  // read therefore leaves the default in place and does not stop the creation.
  std::string workspace_type = "Personal";
  if (auto st = conn.prepare("SELECT category FROM desks WHERE id = ?1")) {
    st->bind(1, desk_id);
    if (auto row = st->step(); row && *row)
      if (auto cat = db::text_column(*st, 0, "category")) workspace_type = *cat;
  }
  // Counted before the insert, since afterwards the new row would be included and the count could
  // not be 0. It covers all desks of the user: the first conversation on a second desk is not a
  // first one if the other desk has any.
  int64_t earlier = 0;
  if (auto st = conn.prepare("SELECT COUNT(*) FROM conversations WHERE user_id = ?1")) {
    st->bind(1, user_id);
    if (auto row = st->step(); row && *row)
      if (auto n = db::int_column(*st, 0, "COUNT(*)")) earlier = *n;
  }
  // One reading of the clock fills both columns, so a new conversation starts with equal creation
  // and update times.
  std::string now = timetext::rfc3339_utc_fraction();
  QT_TRY_VOID(conn.execute(
      "INSERT INTO conversations (user_id, desk_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      user_id, desk_id, "New Chat", now, now));
  // The row id belongs to this connection, so inserts made over other connections cannot change
  // it; it has to be read before this connection inserts again.
  int64_t id = conn.last_insert_rowid();
  Json props = Json::object();
  props["workspace_type"] = workspace_type;
  props["is_first_conversation"] = earlier == 0;
  // Reached only when the insert succeeded, so a failed creation sends no event.
  analytics::send_analytics_event("conversation_created", std::move(props));
  return id;
}

Result<Conversation> get_conversation(int64_t id) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(auto st, conn.prepare("SELECT id, title, desk_id, created_at, message_count FROM conversations WHERE id = ?1"));
  st.bind(1, id);
  QT_TRY(bool row, st.step());
  // A missing row is an error here, unlike in the list, because the caller asked for one
  // particular conversation.
  if (!row) return fail("Conversation not found");
  return read_conversation_row(st);
}

Status update_conversation_title(AppContext& app, int64_t id, std::string_view title) {
  QT_TRY(auto conn, db::open_app_database());
  // The statement does not set updated_at, so by itself a rename leaves the conversation's place
  // in the desk's list alone.
  QT_TRY_VOID(conn.execute("UPDATE conversations SET title = ?1 WHERE id = ?2", title, id));
  // The event carries the message count next to the title, so the count is read back from the row.
  // The title is already stored by now: a failure from here on returns an error and emits nothing,
  // but does not undo the rename.
  QT_TRY(auto st, conn.prepare("SELECT message_count FROM conversations WHERE id = ?1"));
  st.bind(1, id);
  QT_TRY_VOID(db::first_row(st));
  ConversationUpdatedEvent ev;
  ev.conversation_id = id;
  ev.title = std::string(title);
  QT_TRY(ev.message_count, db::i32_column(st, 0, "message_count"));
  app.emit("conversation-updated", ev.to_json());
  return {};
}

Status delete_conversation(int64_t id) {
  QT_TRY(auto conn, db::open_app_database());
  // Deleting an id that does not exist affects no rows and still succeeds, so a repeated delete is
  // harmless.
  QT_TRY_VOID(conn.execute("DELETE FROM conversations WHERE id = ?1", id));
  return {};
}

namespace {
// Formats one row for the debug text. The columns are read by position and must match the order of
// the SELECT in debug_database_contents.
Result<std::string> conversation_line(const db::Statement& st) {
  QT_TRY(int64_t id, db::int_column(st, 0, "id"));
  QT_TRY(int64_t user_id, db::int_column(st, 1, "user_id"));
  QT_TRY(auto desk_id, db::text_column(st, 2, "desk_id"));
  QT_TRY(auto title, db::text_column(st, 3, "title"));
  QT_TRY(auto created, db::text_column(st, 4, "created_at"));
  QT_TRY(auto updated, db::text_column(st, 5, "updated_at"));
  QT_TRY(int64_t count, db::int_column(st, 6, "message_count"));
  return fmt::format(
      "  ID: {}, user_id: {}, desk_id: '{}', title: '{}', created_at: '{}', updated_at: '{}', message_count: {}\n", id,
      user_id, desk_id, title, created, updated, count);
}

// The token's characters are counted as the bytes that do not continue a UTF-8 sequence: the two
// bytes C3 A9 count as one, because A9 & C0 is 80.
Result<std::string> session_line(const db::Statement& st) {
  QT_TRY(int64_t id, db::int_column(st, 0, "id"));
  QT_TRY(int64_t user_id, db::int_column(st, 1, "user_id"));
  QT_TRY(auto token, db::text_column(st, 2, "session_token"));
  QT_TRY(bool active, db::bool_column(st, 3, "is_active"));
  QT_TRY(auto created, db::text_column(st, 4, "created_at"));
  QT_TRY(auto accessed, db::text_column(st, 5, "last_accessed"));
  // A session token is a credential: only its length in characters is shown.
  size_t chars = static_cast<size_t>(
      std::count_if(token.begin(), token.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
  return fmt::format("  ID: {}, user_id: {}, session_token: '[redacted, {} chars]', is_active: {}, created_at: '{}', "
                     "last_accessed: '{}'\n",
                     id, user_id, chars, active ? "true" : "false", created, accessed);
}

// Appends one line per row; a row that cannot be read, or a failing statement, gives an ERROR line.
void dump_rows(db::Statement& st, std::string& out, Result<std::string> (*line)(const db::Statement&)) {
  for (;;) {
    auto row = st.step();
    // A failing statement ends the table, whereas a row that cannot be read costs only its own
    // line and the loop goes on.
    if (!row) {
      out += "  ERROR: " + row.error() + "\n";
      return;
    }
    if (!*row) return;
    auto text = line(st);
    out += text ? *text : "  ERROR: " + text.error() + "\n";
  }
}
}  // namespace

// Errors while reading rows become part of the text, so the second table is still printed when the
// first one breaks off. A failure to open the database or prepare a query returns an error
// instead, and the text gathered so far is lost.
Result<std::string> debug_database_contents() {
  QT_TRY(auto conn, db::open_app_database());
  std::string out = "=== CONVERSATIONS TABLE ===\n";
  {
    // The inner block ends this statement before the next one is prepared on the same connection.
    QT_TRY(auto st, conn.prepare("SELECT id, user_id, desk_id, title, created_at, updated_at, message_count FROM "
                                 "conversations ORDER BY created_at DESC"));
    dump_rows(st, out, conversation_line);
  }
  out += "\n=== USER_SESSIONS TABLE ===\n";
  {
    QT_TRY(auto st, conn.prepare("SELECT id, user_id, session_token, is_active, created_at, last_accessed FROM "
                                 "user_sessions ORDER BY last_accessed DESC"));
    dump_rows(st, out, session_line);
  }
  return out;
}

}  // namespace quillora::chat
