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
  ins.bind_all(m.item_id, m.conversation_id, m.item_type, m.sequence, m.round_number, m.content, m.thoughts,
               m.tool_name, m.tool_use_id, m.execution_id, m.parameters, m.result, m.error, m.execution_time_ms,
               m.level, m.file_resource_ids);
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
// Reads the conversation's items in their order and hands each to `each`.
Status each_item(int64_t conversation_id, const std::function<void(ChatMessageItem&&)>& each) {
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
    QT_TRY(auto m, read_item_row(st));
    each(std::move(m));
  }
  return {};
}
}  // namespace

Result<std::vector<ChatMessageItem>> load_chat_message_items(int64_t conversation_id) {
  std::vector<ChatMessageItem> out;
  QT_TRY_VOID(each_item(conversation_id, [&](ChatMessageItem&& m) { out.push_back(std::move(m)); }));
  return out;
}

namespace {
// One item as ChatMessageItem::to_json writes it (the same keys in the same order), value by value.
void write_item(JsonWriter& out, ChatMessageItem&& m) {
  auto text = [&](const char* key, std::string&& v) {
    out.raw(key);
    out.value(Json(std::move(v)));
  };
  auto optional_text = [&](const char* key, std::optional<std::string>&& v) {
    out.raw(key);
    out.value(v ? Json(std::move(*v)) : Json(nullptr));
  };
  auto optional_int = [&](const char* key, const std::optional<int64_t>& v) {
    out.raw(key);
    out.value(or_null(v));
  };
  text("{\"item_id\":", std::move(m.item_id));
  out.raw(",\"conversation_id\":");
  out.value(Json(m.conversation_id));
  text(",\"item_type\":", std::move(m.item_type));
  out.raw(",\"sequence\":");
  out.value(Json(m.sequence));
  optional_int(",\"round_number\":", m.round_number);
  optional_text(",\"content\":", std::move(m.content));
  optional_text(",\"thoughts\":", std::move(m.thoughts));
  optional_text(",\"tool_name\":", std::move(m.tool_name));
  optional_text(",\"tool_use_id\":", std::move(m.tool_use_id));
  optional_text(",\"execution_id\":", std::move(m.execution_id));
  optional_text(",\"parameters\":", std::move(m.parameters));
  optional_text(",\"result\":", std::move(m.result));
  optional_text(",\"error\":", std::move(m.error));
  optional_int(",\"execution_time_ms\":", m.execution_time_ms);
  optional_text(",\"level\":", std::move(m.level));
  optional_text(",\"file_resource_ids\":", std::move(m.file_resource_ids));
  text(",\"created_at\":", std::move(m.created_at));
  out.raw("}");
}
}  // namespace

Status write_chat_message_items(int64_t conversation_id, JsonWriter& out) {
  bool first = true;
  out.raw("[");
  QT_TRY_VOID(each_item(conversation_id, [&](ChatMessageItem&& m) {
    if (!first) out.raw(",");
    first = false;
    write_item(out, std::move(m));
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
