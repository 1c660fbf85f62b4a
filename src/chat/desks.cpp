#include "chat/desks.hpp"

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "db/typed_columns.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "runtime/time_text.hpp"

namespace quillora::chat {

namespace {
constexpr const char* kDesksTarget = "quillora_tallisen::commands::chat";
}  // namespace

std::string next_desk_id() { return fmt::format("desk-{}", timetext::unique_millis()); }

Result<Desk> read_desk_row(const db::Statement& st) {
  Desk d;
  QT_TRY(d.id, db::text_column(st, 0, "id"));
  QT_TRY(d.name, db::text_column(st, 1, "name"));
  QT_TRY(d.description, db::optional_text_column(st, 2, "description"));
  QT_TRY(d.category, db::text_column(st, 3, "category"));
  QT_TRY(d.integrations, db::text_column(st, 4, "integrations"));
  QT_TRY(d.theme, db::optional_text_column(st, 5, "theme"));
  QT_TRY(d.enriched_data, db::optional_text_column(st, 6, "enriched_data"));
  QT_TRY(d.system_prompt, db::optional_text_column(st, 7, "system_prompt"));
  QT_TRY(d.position, db::i32_column(st, 8, "position"));
  QT_TRY(d.created_at, db::text_column(st, 9, "created_at"));
  return d;
}

Result<std::optional<Desk>> get_desk_by_id(std::string_view desk_id) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(auto st, conn.prepare(fmt::format("SELECT {} FROM desks WHERE id = ?1", desk_columns)));
  st.bind(1, desk_id);
  QT_TRY(bool row, st.step());
  if (!row) return std::optional<Desk>{};
  QT_TRY(Desk d, read_desk_row(st));
  return std::optional<Desk>(std::move(d));
}

Result<std::vector<Desk>> get_desks() {
  LOG_INFO(kDesksTarget, "📚 Getting desks from database");
  QT_TRY(auto conn, db::open_app_database());
  // rowid last: desks with equal position and creation text keep the order in which they were made.
  QT_TRY(auto st, conn.prepare(fmt::format("SELECT {} FROM desks ORDER BY position ASC, created_at ASC, rowid ASC",
                                           desk_columns)));
  std::vector<Desk> out;
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(Desk d, read_desk_row(st));
    out.push_back(std::move(d));
  }
  LOG_INFO(kDesksTarget, "📚 Found {} desks", out.size());
  return out;
}

Result<Desk> create_desk(const NewDesk& nd) {
  QT_TRY(auto conn, db::open_app_database());
  Desk d;
  d.id = next_desk_id();
  d.integrations = "[]";
  d.theme = "default";
  // The write lock is taken before the highest position is read, and held until the insert commits.
  QT_TRY(auto tx, db::Transaction::begin(conn));
  {
    QT_TRY(auto st, conn.prepare("SELECT COALESCE(MAX(position), -1) + 1 FROM desks"));
    QT_TRY_VOID(db::first_row(st));
    QT_TRY(d.position, db::i32_column(st, 0, "COALESCE(MAX(position), -1) + 1"));
  }
  // Ids are unique within one process only; another process on the same data folder can take the
  // same one first, so a taken id is followed by the next one.
  // Every next id is larger than the last, so this ends.
  for (;;) {
    // RETURNING hands back the creation time the row actually holds.
    QT_TRY(auto st, conn.prepare(
                        "INSERT INTO desks (id, name, description, category, integrations, theme, system_prompt, "
                        "enriched_data, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING created_at"));
    st.bind_all(d.id, nd.name, nd.description.value_or(""), nd.category, d.integrations, *d.theme,
                nd.system_prompt.value_or(""), nd.enriched_data.value_or(""), d.position);
    auto inserted = db::first_row(st);
    if (!inserted) {
      if (sqlite3_extended_errcode(conn.raw()) != SQLITE_CONSTRAINT_PRIMARYKEY) return fail(inserted.error());
      d.id = next_desk_id();
      continue;
    }
    QT_TRY(d.created_at, db::text_column(st, 0, "created_at"));
    QT_TRY_VOID(st.execute());
    break;
  }
  QT_TRY_VOID(tx.commit());
  logging::log_server_added(nd.name, d.id);
  d.name = nd.name;
  d.category = nd.category;
  d.description = nd.description;
  d.system_prompt = nd.system_prompt;
  d.enriched_data = nd.enriched_data;
  return d;
}

Result<Desk> update_desk(AppContext& app, const DeskChanges& c) {
  QT_TRY(auto conn, db::open_app_database());
  // ?6 and ?7 say whether the edit names the description and the system prompt at all.
  QT_TRY_VOID(conn.execute(
      "UPDATE desks SET name = ?1, category = ?2, description = CASE WHEN ?6 THEN ?3 ELSE description END, "
      "system_prompt = CASE WHEN ?7 THEN ?4 ELSE system_prompt END WHERE id = ?5",
      c.name, c.category, c.description.value_or(std::nullopt), c.system_prompt.value_or(std::nullopt), c.desk_id,
      c.description.has_value(), c.system_prompt.has_value()));
  LOG_INFO(kDesksTarget, "📝 Updated desk: {} ({})", c.name, c.desk_id);
  QT_TRY(auto desk, get_desk_by_id(c.desk_id));
  if (!desk) return fail("Desk not found");
  app.emit("desk-updated", desk->to_json());
  return std::move(*desk);
}

Status update_desk_positions(const std::vector<DeskPosition>& positions) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(auto tx, db::Transaction::begin(conn, /*immediate=*/false));
  for (const auto& p : positions) {
    auto r = conn.execute("UPDATE desks SET position = ?1 WHERE id = ?2", p.position, p.id);
    if (!r) return fail(fmt::format("Failed to update position for desk {}: {}", p.id, r.error()));
  }
  if (auto r = tx.commit(); !r) return fail("Failed to commit position updates: " + r.error());
  LOG_INFO(kDesksTarget, "✅ Updated positions for {} desks", positions.size());
  return {};
}

Status delete_desk(std::string_view desk_id) {
  QT_TRY(auto desk, get_desk_by_id(desk_id));
  if (!desk) return fail("Desk not found");
  if (desk->name == "Help Desk") return fail("Cannot delete the Help Desk");
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(int64_t deleted, conn.execute("DELETE FROM desks WHERE id = ?1", desk_id));
  if (deleted == 0) return fail("Desk not found");
  LOG_INFO(kDesksTarget, "🗑️ Deleted desk: {} ({})", desk->name, desk_id);
  return {};
}

Result<int64_t> desk_tool_calls_count(std::string_view desk_id) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(auto st, conn.prepare("SELECT COUNT(*) FROM chat_message_items cmi INNER JOIN conversations c ON "
                               "cmi.conversation_id = c.id WHERE c.desk_id = ?1 AND cmi.item_type = 'tool_execution'"));
  st.bind(1, desk_id);
  QT_TRY_VOID(db::first_row(st));
  return db::int_column(st, 0, "COUNT(*)");
}

Result<int64_t> recent_resources_count() {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(auto st, conn.prepare(
                      "SELECT COUNT(DISTINCT r.id) FROM resources r "
                      "WHERE julianday(r.last_accessed) >= julianday('now', '-30 days')"));
  // Instants, not texts, are compared: stored times carry a 'T' and an offset, which sort after the
  // ' ' of SQLite's own time text.
  QT_TRY_VOID(db::first_row(st));
  return db::int_column(st, 0, "COUNT(DISTINCT r.id)");
}

}  // namespace quillora::chat
