#include "chat/message_items.hpp"

#include <sqlite3.h>

#include "context/app_context.hpp"
#include "db/typed_columns.hpp"
#include "runtime/json_writer.hpp"

namespace quillora::chat {

namespace {
Result<ChatMessageItem> read_item_row(const db::Statement& st) {
  ChatMessageItem m;
  QT_TRY(m.item_id, db::text_column(st, 0, "item_id"));
  QT_TRY(m.conversation_id, db::int_column(st, 1, "conversation_id"));
  QT_TRY(m.item_type, db::text_column(st, 2, "item_type"));
  QT_TRY(m.sequence, db::int_column(st, 3, "sequence"));
  QT_TRY(m.round_number, db::optional_int_column(st, 4, "round_number"));
  QT_TRY(m.content, db::optional_text_column(st, 5, "content"));
  QT_TRY(m.thoughts, db::optional_text_column(st, 6, "thoughts"));
  QT_TRY(m.tool_name, db::optional_text_column(st, 7, "tool_name"));
  QT_TRY(m.tool_use_id, db::optional_text_column(st, 8, "tool_use_id"));
  QT_TRY(m.execution_id, db::optional_text_column(st, 9, "execution_id"));
  QT_TRY(m.parameters, db::optional_text_column(st, 10, "parameters"));
  QT_TRY(m.result, db::optional_text_column(st, 11, "result"));
  QT_TRY(m.error, db::optional_text_column(st, 12, "error"));
  QT_TRY(m.execution_time_ms, db::optional_int_column(st, 13, "execution_time_ms"));
  QT_TRY(m.level, db::optional_text_column(st, 14, "level"));
  QT_TRY(m.file_resource_ids, db::optional_text_column(st, 15, "file_resource_ids"));
  QT_TRY(m.created_at, db::text_column(st, 16, "created_at"));
  return m;
}

// Inserts one item; `id_taken`, when given, tells whether it failed on an item id stored already
// (the only unique column besides the row id), read while the statement still holds its error.
Status insert_item(db::Connection& conn, const ChatMessageItem& m, bool* id_taken = nullptr) {
  QT_TRY(auto ins, conn.prepare(
                       "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, round_number, "
                       "content, thoughts, tool_name, tool_use_id, execution_id, parameters, result, error, "
                       "execution_time_ms, level, file_resource_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                       "?10, ?11, ?12, ?13, ?14, ?15, ?16)"));
  ins.bind_all(m.item_id, m.conversation_id, m.item_type, m.sequence, m.round_number);
  // The texts that may be long (an answer, a tool's parameters and result) are read where they are,
  // without a copy: the item outlives the statement.
  ins.bind_unowned(6, m.content)
      .bind(7, m.thoughts)
      .bind(8, m.tool_name)
      .bind(9, m.tool_use_id)
      .bind(10, m.execution_id)
      .bind_unowned(11, m.parameters)
      .bind_unowned(12, m.result)
      .bind(13, m.error)
      .bind(14, m.execution_time_ms)
      .bind(15, m.level)
      .bind(16, m.file_resource_ids);
  auto done = ins.execute();
  if (!done) {
    if (id_taken) *id_taken = sqlite3_extended_errcode(conn.raw()) == SQLITE_CONSTRAINT_UNIQUE;
    return fail(std::move(done.error()));
  }
  return {};
}

// Counts `added` new items in their conversation and reads back its title and new count.
Status count_items(db::Connection& conn, int64_t conversation_id, int64_t added, ConversationUpdatedEvent& ev) {
  QT_TRY_VOID(conn.execute(
      "UPDATE conversations SET updated_at = CURRENT_TIMESTAMP, message_count = message_count + ?2 WHERE id = ?1",
      conversation_id, added));
  QT_TRY(auto st, conn.prepare("SELECT title, message_count FROM conversations WHERE id = ?1"));
  st.bind(1, conversation_id);
  QT_TRY_VOID(db::first_row(st));
  QT_TRY(ev.title, db::text_column(st, 0, "title"));
  QT_TRY(ev.message_count, db::i32_column(st, 1, "message_count"));
  QT_TRY_VOID(st.execute());
  return {};
}
}  // namespace

Status save_chat_message_item(AppContext& app, const ChatMessageItem& m) {
  QT_TRY(auto conn, db::open_app_database());
  ConversationUpdatedEvent ev;
  ev.conversation_id = m.conversation_id;
  {
    QT_TRY(auto tx, db::Transaction::begin(conn));
    QT_TRY_VOID(insert_item(conn, m));
    QT_TRY_VOID(count_items(conn, m.conversation_id, 1, ev));
    QT_TRY_VOID(tx.commit());
  }
  app.emit("conversation-updated", ev.to_json());
  return {};
}

std::expected<void, AppendFailure> append_chat_message_items(AppContext& app, std::span<NewItem> items) {
  if (items.empty()) return {};
  auto conn = db::open_app_database();
  if (!conn) return std::unexpected(AppendFailure{std::nullopt, std::move(conn.error())});
  auto failed = [](size_t index, std::string error) { return std::unexpected(AppendFailure{index, std::move(error)}); };
  const int64_t conversation_id = items.front().item.conversation_id;
  ConversationUpdatedEvent ev;
  ev.conversation_id = conversation_id;
  {
    // An immediate transaction holds the write lock from its start, so the highest sequence read
    // here stays the highest until the commit, across connections and processes.
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return failed(0, std::move(tx.error()));
    int64_t next = get_next_sequence(*conn, conversation_id);
    for (size_t i = 0; i < items.size(); ++i) {
      NewItem& n = items[i];
      n.item.sequence = next++;
      for (;;) {
        bool id_taken = false;
        auto inserted = insert_item(*conn, n.item, &id_taken);
        if (inserted) break;
        // Each next id is one not tried before, and only finitely many are stored, so this ends.
        if (!id_taken || !n.next_id) return failed(i, std::move(inserted.error()));
        n.item.item_id = n.next_id();
      }
    }
    if (auto counted = count_items(*conn, conversation_id, static_cast<int64_t>(items.size()), ev); !counted)
      return failed(0, std::move(counted.error()));
    if (auto committed = tx->commit(); !committed) return failed(0, std::move(committed.error()));
  }
  const int32_t last = ev.message_count;
  for (size_t i = 0; i < items.size(); ++i) {
    ev.message_count = last - static_cast<int32_t>(items.size() - 1 - i);
    app.emit("conversation-updated", ev.to_json());
  }
  return {};
}

namespace {
// Steps through the conversation's items in their order and hands each row to `each`.
Status each_row(int64_t conversation_id, const std::function<Status(const db::Statement&)>& each) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(auto st, conn.prepare(
                      "SELECT item_id, conversation_id, item_type, sequence, round_number, content, thoughts, "
                      "tool_name, tool_use_id, execution_id, parameters, result, error, execution_time_ms, level, "
                      "file_resource_ids, created_at FROM chat_message_items WHERE conversation_id = ?1 "
                      "ORDER BY sequence ASC, id ASC"));
  st.bind(1, conversation_id);
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY_VOID(each(st));
  }
  return {};
}

// How each column of a row is written, in the order of the columns: the key before it, and
// whether it is text or a whole number and may be null. The keys and their order are those of
// ChatMessageItem::to_json; the checks and their errors those of read_item_row.
struct Column {
  const char* key;
  const char* name;
  bool text;
  bool optional;
};
constexpr Column kColumns[] = {
    {"{\"item_id\":", "item_id", true, false},
    {",\"conversation_id\":", "conversation_id", false, false},
    {",\"item_type\":", "item_type", true, false},
    {",\"sequence\":", "sequence", false, false},
    {",\"round_number\":", "round_number", false, true},
    {",\"content\":", "content", true, true},
    {",\"thoughts\":", "thoughts", true, true},
    {",\"tool_name\":", "tool_name", true, true},
    {",\"tool_use_id\":", "tool_use_id", true, true},
    {",\"execution_id\":", "execution_id", true, true},
    {",\"parameters\":", "parameters", true, true},
    {",\"result\":", "result", true, true},
    {",\"error\":", "error", true, true},
    {",\"execution_time_ms\":", "execution_time_ms", false, true},
    {",\"level\":", "level", true, true},
    {",\"file_resource_ids\":", "file_resource_ids", true, true},
    {",\"created_at\":", "created_at", true, false},
};

// One row as the JSON object of its item, column by column straight from the statement.
Status write_row(JsonWriter& out, const db::Statement& st) {
  for (int col = 0; col < static_cast<int>(std::size(kColumns)); ++col) {
    const Column& c = kColumns[col];
    int type = st.column_type(col);
    bool null = type == SQLITE_NULL && c.optional;
    if (!null && type != (c.text ? SQLITE_TEXT : SQLITE_INTEGER))
      return fail(db::invalid_column_type(col, c.name, type));
    out.raw(c.key);
    if (null) out.null();
    else if (c.text) out.string(st.column_text_view(col));
    else out.integer(st.column_int(col));
  }
  out.raw("}");
  return {};
}
}  // namespace

Result<std::vector<ChatMessageItem>> load_chat_message_items(int64_t conversation_id) {
  std::vector<ChatMessageItem> out;
  QT_TRY_VOID(each_row(conversation_id, [&](const db::Statement& st) -> Status {
    QT_TRY(auto m, read_item_row(st));
    out.push_back(std::move(m));
    return {};
  }));
  return out;
}

Status write_chat_message_items(int64_t conversation_id, JsonWriter& out) {
  bool first = true;
  out.raw("[");
  QT_TRY_VOID(each_row(conversation_id, [&](const db::Statement& st) {
    if (!first) out.raw(",");
    first = false;
    return write_row(out, st);
  }));
  out.raw("]");
  return {};
}

int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id) {
  auto st = conn.prepare("SELECT MAX(sequence) FROM chat_message_items WHERE conversation_id = ?1");
  if (!st) return 1;
  st->bind(1, conversation_id);
  if (!db::first_row(*st)) return 1;
  auto max = db::optional_int_column(*st, 0, "MAX(sequence)");
  if (!max || !*max) return 1;
  return **max + 1;
}

}  // namespace quillora::chat
