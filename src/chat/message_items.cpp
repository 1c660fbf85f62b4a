#include "chat/message_items.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <type_traits>

#include "chat/item_fields.hpp"
#include "context/app_context.hpp"
#include "db/typed_columns.hpp"
#include "runtime/json_writer.hpp"

namespace quillora::chat {

namespace {
// "a, b, c" of the fields' columns, those the insert gives or all of them.
std::string column_list(bool inserted_only) {
  std::string out;
  item_fields::each([&](size_t, const auto& f) {
    if (inserted_only && !f.inserted) return true;
    if (!out.empty()) out += ", ";
    out += f.name;
    return true;
  });
  return out;
}

const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string values;
    size_t n = 0;
    item_fields::each([&](size_t, const auto& f) {
      if (!f.inserted) return true;
      if (n > 0) values += ", ";
      values += fmt::format("?{}", ++n);
      return true;
    });
    return fmt::format("INSERT INTO chat_message_items ({}) VALUES ({})", column_list(true), values);
  }();
  return sql;
}

const std::string& select_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM chat_message_items WHERE conversation_id = ?1 ORDER BY sequence ASC, id ASC", column_list(false));
  return sql;
}

Result<ChatMessageItem> read_item_row(const db::Statement& st) {
  ChatMessageItem m;
  Status read;
  item_fields::each([&](size_t col, const auto& f) {
    auto& out = m.*f.member;
    using M = std::remove_cvref_t<decltype(out)>;
    const int c = static_cast<int>(col);
    auto value = [&] {
      if constexpr (std::is_same_v<M, std::string>) return db::text_column(st, c, f.name);
      else if constexpr (std::is_same_v<M, int64_t>) return db::int_column(st, c, f.name);
      else if constexpr (item_fields::is_text<M>) return db::optional_text_column(st, c, f.name);
      else return db::optional_int_column(st, c, f.name);
    }();
    if (!value) {
      read = fail(std::move(value.error()));
      return false;
    }
    out = std::move(*value);
    return true;
  });
  if (!read) return fail(std::move(read.error()));
  return m;
}

// Inserts one item; `id_taken`, when given, tells whether it failed on an item id stored already
// (the only unique column besides the row id), read while the statement still holds its error.
Status insert_item(db::Connection& conn, const ChatMessageItem& m, bool* id_taken = nullptr) {
  QT_TRY(auto ins, conn.prepare(insert_sql()));
  int param = 1;
  item_fields::each([&](size_t, const auto& f) {
    using M = std::remove_cvref_t<decltype(m.*f.member)>;
    if (!f.inserted) return true;
    // Texts (an answer, a tool's parameters and result may be long) are read where they are,
    // without a copy: the item outlives the statement.
    if constexpr (!item_fields::is_text<M>)
      ins.bind(param++, m.*f.member);
    else if constexpr (item_fields::is_optional<M>)
      ins.bind_unowned(param++, m.*f.member);
    else
      ins.bind_unowned(param++, std::string_view(m.*f.member));
    return true;
  });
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
  QT_TRY(auto st, conn.prepare(select_sql()));
  st.bind(1, conversation_id);
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY_VOID(each(st));
  }
  return {};
}

// One row as the JSON object of its item, column by column straight from the statement, with the
// type checks and errors of read_item_row.
Status write_row(JsonWriter& out, const db::Statement& st) {
  // Each field's key with what stands before it: "{\"item_id\":", ",\"conversation_id\":", ...
  static const auto keys = [] {
    std::array<std::string, item_fields::count> k;
    item_fields::each([&](size_t col, const auto& f) {
      k[col] = fmt::format("{}\"{}\":", col == 0 ? "{" : ",", f.name);
      return true;
    });
    return k;
  }();
  Status written;
  item_fields::each([&](size_t index, const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<ChatMessageItem>().*f.member)>;
    constexpr bool text = item_fields::is_text<M>;
    const int col = static_cast<int>(index);
    int type = st.column_type(col);
    bool null = type == SQLITE_NULL && item_fields::is_optional<M>;
    if (!null && type != (text ? SQLITE_TEXT : SQLITE_INTEGER)) {
      written = fail(db::invalid_column_type(col, f.name, type));
      return false;
    }
    out.raw(keys[index]);
    if (null) out.null();
    else if constexpr (text) out.string(st.column_text_view(col));
    else out.integer(st.column_int(col));
    return true;
  });
  if (!written) return written;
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
