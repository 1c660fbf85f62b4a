/*
 * Stores, lists, edits and deletes the prompts of a desk, with a new connection for each call.
 * Both SELECT lists feed one row mapper, so they must name the columns in the same order. Creating
 * and updating write first and then read the row back, so the caller gets what the database holds.
 * Creating also starts an analytics task, which gets the desk id and the variable count but not
 * the prompt's text.
 */
#include "chat/prompts.hpp"

#include "analytics/analytics.hpp"
#include "db/typed_columns.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace quillora::chat {

namespace {
constexpr const char* kPromptsTarget = "quillora_tallisen::commands::chat";
constexpr const char* kSelect =
    "SELECT id, desk_id, title, content, variables, created_at, updated_at FROM prompts WHERE id = ?1";

Result<Prompt> read_prompt(db::Connection& conn, int64_t id) {
  QT_TRY(auto st, conn.prepare(kSelect));
  st.bind(1, id);
  QT_TRY_VOID(db::first_row(st));
  return map_prompt_row(st);
}
}  // namespace

// Columns are read by position: a SELECT with title and content swapped would fill the wrong
// fields without an error, as both are text.
Result<Prompt> map_prompt_row(const db::Statement& st) {
  Prompt p;
  QT_TRY(p.id, db::int_column(st, 0, "id"));
  QT_TRY(p.desk_id, db::text_column(st, 1, "desk_id"));
  QT_TRY(p.title, db::text_column(st, 2, "title"));
  QT_TRY(p.content, db::text_column(st, 3, "content"));
  QT_TRY(auto vars, db::text_column(st, 4, "variables"));
  p.variables = parse_prompt_variables(vars);
  QT_TRY(p.created_at, db::text_column(st, 5, "created_at"));
  QT_TRY(p.updated_at, db::text_column(st, 6, "updated_at"));
  return p;
}

Json prompt_created_properties(const std::filesystem::path& database, std::string_view desk_id,
                               size_t variable_count) {
  // This stays when the open, the query or the category read fails, or the desk has no row: 3
  // variables then still give true, 3 and "Personal".
  std::string workspace_type = "Personal";
  if (auto conn = db::sqlite_open_connection(database)) {
    if (auto st = conn->prepare("SELECT category FROM desks WHERE id = ?1")) {
      st->bind(1, desk_id);
      if (auto row = st->step(); row && *row)
        if (auto cat = db::text_column(*st, 0, "category")) workspace_type = *cat;
    }
  }
  Json props = Json::object();
  props["has_variables"] = variable_count > 0;
  props["variable_count"] = variable_count;
  props["workspace_type"] = workspace_type;
  return props;
}

Result<Prompt> create_prompt(const CreatePromptRequest& r) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY_VOID(conn.execute("INSERT INTO prompts (desk_id, title, content, variables) VALUES (?1, ?2, ?3, ?4)",
                           r.desk_id, r.title, r.content, variables_text(r.variables)));
  // The last row id belongs to the connection, so the read must use the one that inserted.
  QT_TRY(auto p, read_prompt(conn, conn.last_insert_rowid()));
  LOG_INFO(kPromptsTarget, "📝 Created prompt '{}' for desk {}", p.title, p.desk_id);
  // The task reads the desk's category on its own connection to the file this command used.
  if (auto path = db::get_database_path()) {
    // The task holds its own copies, so it does not depend on `p`, which goes to the caller.
    Runtime::global().run_blocking([path = *path, desk_id = p.desk_id, count = p.variables.size()] {
      analytics::send_analytics_event("prompt_created", prompt_created_properties(path, desk_id, count));
    });
  }
  return p;
}

Result<std::vector<Prompt>> get_prompts_for_desk(std::string_view desk_id) {
  QT_TRY(auto conn, db::open_app_database());
  // For equal creation times the higher id comes first: 5 before 4.
  QT_TRY(auto st, conn.prepare("SELECT id, desk_id, title, content, variables, created_at, updated_at FROM prompts "
                               "WHERE desk_id = ?1 ORDER BY created_at DESC, id DESC"));
  st.bind(1, desk_id);
  std::vector<Prompt> out;
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(auto p, map_prompt_row(st));
    out.push_back(std::move(p));
  }
  return out;
}

Result<Prompt> update_prompt(const UpdatePromptRequest& r) {
  QT_TRY(auto conn, db::open_app_database());
  // An UPDATE that matches no row is no error in SQLite, so only the read after it can notice an
  // unknown id.
  QT_TRY_VOID(conn.execute("UPDATE prompts SET title = ?1, content = ?2, variables = ?3, updated_at = datetime('now') "
                           "WHERE id = ?4",
                           r.title, r.content, variables_text(r.variables), r.id));
  QT_TRY(auto p, read_prompt(conn, r.id));
  LOG_INFO(kPromptsTarget, "✏️ Updated prompt '{}'", p.title);
  return p;
}

Status delete_prompt(int64_t prompt_id) {
  QT_TRY(auto conn, db::open_app_database());
  // Read before the row goes, and only for the log: a failure here does not stop the deletion.
  std::string title = "Unknown";
  if (auto st = conn.prepare("SELECT title FROM prompts WHERE id = ?1")) {
    st->bind(1, prompt_id);
    if (auto row = st->step(); row && *row)
      if (auto t = db::text_column(*st, 0, "title")) title = *t;
  }
  QT_TRY_VOID(conn.execute("DELETE FROM prompts WHERE id = ?1", prompt_id));
  LOG_INFO(kPromptsTarget, "🗑️ Deleted prompt '{}'", title);
  return {};
}

}  // namespace quillora::chat
