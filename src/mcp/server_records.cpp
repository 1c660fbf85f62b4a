/*
 * Adds, changes, deletes and lists the stored MCP servers, and keeps their secrets out of the rows
 * by writing them to the vault first and storing only the returned ids. Adding and updating share
 * one order: check the configuration, store the secrets under a ReferenceGuard, then write the row
 * that names the ids before the guard ends. Updating and deleting are coroutines that drop the
 * live connection before they touch the row and hand their database work to the runtime's offload.
 * Reading is strict for the plain columns and lenient for the JSON ones, where malformed text
 * counts as empty.
 */
#include "mcp/server_records.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "db/database.hpp"
#include "db/typed_columns.hpp"
#include "logging/logging.hpp"
#include "mcp/security.hpp"
#include "runtime/time_text.hpp"
#include "vault/credential_vault.hpp"

namespace quillora::mcp {

namespace {

// The column order is a contract with server_from_row, which reads by position: a column added or
// moved here must change its indexes too. Callers append their own WHERE clause, starting with a
// space.
constexpr const char* kServerColumns =
    "SELECT id, desk_id, name, transport_type, is_active, created_at, updated_at, command, args, env, working_dir, "
    "url, headers FROM mcp_servers";

// Starting from an object makes an empty map an empty JSON object, not null, which
// text_map_from_column reads back as an empty map.
std::string text_map_json(const TextMap& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return dump_json(o);
}

std::string text_list_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return dump_json(a);
}

// Turns the current row of a kServerColumns query into a record. A plain column that cannot be
// read fails the whole record, while malformed args, env or headers only come out empty. The vault
// is not consulted, so no secret is looked up here.
Result<MCPServer> server_from_row(const db::Statement& st) {
  MCPServer s;
  QT_TRY(s.id, db::int_column(st, 0, "id"));
  QT_TRY(s.desk_id, db::text_column(st, 1, "desk_id"));
  QT_TRY(s.name, db::text_column(st, 2, "name"));
  QT_TRY(s.transport_type, db::text_column(st, 3, "transport_type"));
  QT_TRY(s.is_active, db::bool_column(st, 4, "is_active"));
  QT_TRY(s.created_at, db::text_column(st, 5, "created_at"));
  QT_TRY(s.updated_at, db::text_column(st, 6, "updated_at"));
  QT_TRY(s.command, db::optional_text_column(st, 7, "command"));
  s.args = text_list_from_column(text_or_none(st, 8));
  s.env = text_map_from_column(text_or_none(st, 9));
  QT_TRY(s.working_dir, db::optional_text_column(st, 10, "working_dir"));
  QT_TRY(s.url, db::optional_text_column(st, 11, "url"));
  s.headers = text_map_from_column(text_or_none(st, 12));
  return s;
}

Result<MCPServer> read_server(db::Connection& conn, int64_t id) {
  QT_TRY(auto st, conn.prepare(std::string(kServerColumns) + " WHERE id = ?1"));
  st.bind(1, id);
  QT_TRY_VOID(db::first_row(st));
  return server_from_row(st);
}

// Stores one vault entry per header; name -> new vault id.
Result<TextMap> store_headers(const vault::CredentialVault& vault, const TextMap& headers, std::string_view desk_id,
                              std::string_view server_name) {
  TextMap ids;
  for (const auto& [name, value] : headers) {
    // The label and the metadata carry the names only; the value goes in as the credential itself.
    // Server "docs", header "X-Key" and desk "d1" give the label "docs - X-Key header (d1)".
    Json meta = Json::object();
    meta["desk_id"] = desk_id;
    meta["header_name"] = name;
    meta["server_name"] = server_name;
    auto id = vault.store_credential(value, server_name, fmt::format("{} - {} header ({})", server_name, name, desk_id),
                                     meta);
    if (!id) return fail("Failed to store header: " + id.error());
    ids.emplace(name, std::move(*id));
  }
  return ids;
}

// Vault ids keyed by variable or header name, never the secret values, so both maps can go into
// the row as they are.
struct SecretIds {
  TextMap env;
  TextMap headers;
};

// Stores the configuration's secrets; the caller holds the reference lock until the row names them.
Result<SecretIds> store_secrets(const vault::CredentialVault& vault, const MCPServerConfig& config,
                                std::string_view desk_id) {
  SecretIds ids;
  // An empty env makes no vault call and leaves its map empty; for empty headers the loop in
  // store_headers does the same.
  if (!config.env.empty()) {
    auto env = vault.store_mcp_env_vars(config.env, desk_id, config.name);
    if (!env) return fail("Failed to store env vars: " + env.error());
    ids.env = std::move(*env);
  }
  QT_TRY(ids.headers, store_headers(vault, config.headers, desk_id, config.name));
  return ids;
}

// Fails with the database's own text when a row for this desk would break a constraint (a desk
// that does not exist); nothing is kept.
Status probe_desk(db::Connection& conn, std::string_view desk_id, const MCPServerConfig& config) {
  // Tries the insert before add_server stores any secret, so that an unknown desk is noticed while
  // the vault is still untouched.
  QT_TRY_VOID(conn.execute_batch("SAVEPOINT mcp_server_probe"));
  // The result is kept instead of returned at once, because the savepoint has to be undone and
  // released after a failed insert too.
  auto inserted = conn.execute("INSERT INTO mcp_servers (desk_id, name, transport_type) VALUES (?1, ?2, ?3)", desk_id,
                               config.name, transport_type_to_db_text(config.transport_type));
  // ROLLBACK TO undoes the insert but leaves the savepoint open; RELEASE then closes it, so the
  // real insert later does not run inside it.
  auto undone = conn.execute_batch("ROLLBACK TO mcp_server_probe; RELEASE mcp_server_probe");
  // The insert's error goes first, since it tells why the row is refused; a failed undo is
  // reported only when the insert itself worked.
  if (!inserted) return fail(inserted.error());
  return undone;
}

// Used only to label the analytics event, so it has no way to fail: whatever goes wrong gives
// "Personal", and a server already stored is not reported as an error.
std::string desk_category(db::Connection& conn, std::string_view desk_id) {
  auto st = conn.prepare("SELECT category FROM desks WHERE id = ?1");
  if (!st) return "Personal";
  st->bind(1, desk_id);
  if (!db::first_row(*st)) return "Personal";
  auto category = db::text_column(*st, 0, "category");
  return category ? *category : "Personal";
}

// What the row held before an update: the desk, needed to disconnect and to label new secrets, and
// the id maps into which write_update merges the new ids.
struct StoredIds {
  std::string desk_id;
  TextMap env;
  TextMap headers;
};

Result<StoredIds> read_stored_ids(int64_t server_id) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(auto st, conn.prepare("SELECT desk_id, credential_vault_ids, headers_vault_ids FROM mcp_servers WHERE id = ?1"));
  st.bind(1, server_id);
  QT_TRY_VOID(db::first_row(st));
  StoredIds ids;
  QT_TRY(ids.desk_id, db::text_column(st, 0, "desk_id"));
  ids.env = text_map_from_column(text_or_none(st, 1));
  ids.headers = text_map_from_column(text_or_none(st, 2));
  return ids;
}

Result<MCPServer> write_update(int64_t server_id, const MCPServerConfig& config, StoredIds stored) {
  std::optional<vault::CredentialVault> vault;
  // The vault is opened only when there are secrets to store, so a change of name or arguments
  // does not depend on it.
  if (!config.env.empty() || !config.headers.empty()) {
    QT_TRY(auto opened, vault::CredentialVault::open());
    vault.emplace(std::move(opened));
  }
  QT_TRY(auto conn, db::open_app_database());
  {
    // Held from the first stored secret until the UPDATE has run. Ending this block earlier would
    // leave new vault entries that no row names yet while the lock is free.
    vault::ReferenceGuard guard;
    if (vault) {
      QT_TRY(auto fresh, store_secrets(*vault, config, stored.desk_id));
      // New ids replace those of the same name and the others stay: stored {A: 1, B: 2} with a
      // fresh {B: 9} becomes {A: 1, B: 9}. A name left out of the configuration therefore keeps
      // its old id.
      for (auto& [name, id] : fresh.env) stored.env[name] = std::move(id);
      for (auto& [name, id] : fresh.headers) stored.headers[name] = std::move(id);
    }
    QT_TRY_VOID(conn.execute(
        "UPDATE mcp_servers SET name = ?1, transport_type = ?2, command = ?3, args = ?4, env = ?5, "
        "credential_vault_ids = ?6, working_dir = ?7, url = ?8, headers = ?9, headers_vault_ids = ?10, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?11",
        config.name, transport_type_to_db_text(config.transport_type), config.command.value_or(""),
        text_list_json(config.args), "", text_map_json(stored.env), config.working_dir.value_or(""),
        config.url.value_or(""), "", text_map_json(stored.headers), server_id));
  }
  QT_TRY_VOID(conn.execute("DELETE FROM mcp_server_capabilities WHERE server_id = ?1", server_id));
  // Read back rather than built from config, because updated_at is set by the database and the
  // desk, active flag and creation time are not part of config.
  QT_TRY(auto server, read_server(conn, server_id));
  logging::log_server_updated(config.name, server_id);
  return server;
}

}  // namespace

Status check_server_config(const MCPServerConfig& config) {
  if (config.transport_type != TransportType::Stdio) return {};
  // An absent command compares unequal to "npx" and skips the package check. An npx call without a
  // package argument also goes on to the environment check.
  if (config.command == "npx")
    if (auto package = npx_package_argument(config.args)) QT_TRY_VOID(validate_npm_package_name(*package));
  return validate_env_vars(config.env);
}

std::optional<std::string> text_or_none(const db::Statement& st, int col) {
  // The type is asked first because SQLite would convert a number to text on request; NULL,
  // numbers and blobs all give nothing.
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return st.column_text(col);
}

TextMap text_map_from_column(const std::optional<std::string>& text) {
  TextMap out;
  if (!text) return out;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [k, v] : parsed->items()) {
    // All or nothing: {"A": "x", "B": 1} gives an empty map, not one with A alone.
    if (!v.is_string()) return {};
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

std::vector<std::string> text_list_from_column(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    // One wrong element empties the list, since dropping just that one would shift the arguments
    // after it.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<MCPServer> add_server(std::string_view desk_id, const MCPServerConfig& config) {
  QT_TRY_VOID(check_server_config(config));
  // Vault and database are both opened before anything is written, so a failure of either leaves
  // nothing behind.
  QT_TRY(auto vault, vault::CredentialVault::open());
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY_VOID(probe_desk(conn, desk_id, config));
  const std::string transport = transport_type_to_db_text(config.transport_type);
  int64_t id = 0;
  {
    // The lock spans the vault writes and the INSERT, as store_secrets requires; the probe above
    // stays outside it because it stores no secret.
    vault::ReferenceGuard guard;
    QT_TRY(auto ids, store_secrets(vault, config, desk_id));
    QT_TRY_VOID(conn.execute(
        "INSERT INTO mcp_servers (desk_id, name, transport_type, command, args, env, credential_vault_ids, "
        "working_dir, url, headers, headers_vault_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        desk_id, config.name, transport, config.command.value_or(""), text_list_json(config.args), "",
        text_map_json(ids.env), config.working_dir.value_or(""), config.url.value_or(""), "",
        text_map_json(ids.headers)));
    // SQLite keeps this value per connection, so inserts made elsewhere do not change it, but it
    // must be read before this connection inserts again.
    id = conn.last_insert_rowid();
  }
  logging::log_server_added(config.name, desk_id);
  track_mcp_server_added(config.name, transport, desk_category(conn, desk_id));

  MCPServer s;
  s.id = id;
  s.desk_id = desk_id;
  s.name = config.name;
  s.transport_type = transport;
  // The flag and the two times are not taken from the row, and the INSERT does not set them. The
  // time texts can thus differ from those list_servers reads later.
  s.is_active = true;
  s.created_at = timetext::rfc3339_utc_fraction();
  s.updated_at = timetext::rfc3339_utc_fraction();
  s.command = config.command;
  s.args = config.args;
  s.env = config.env;
  s.working_dir = config.working_dir;
  s.url = config.url;
  s.headers = config.headers;
  return s;
}

Task<Result<MCPServer>> update_server(std::shared_ptr<MCPRegistry> registry, AppHandle app, int64_t server_id,
                                      MCPServerConfig config) {
  // Checked before the disconnect, so a refused configuration leaves a running connection alone.
  if (auto checked = check_server_config(config); !checked) co_return fail(checked.error());
  auto stored = co_await Runtime::global().offload([server_id] { return read_stored_ids(server_id); });
  if (!stored) co_return fail(stored.error());
  // The registry wants the desk as well as the id, in text form, which is why the row is read
  // first. From here on the connection is gone, even if the write below fails.
  co_await registry->disconnect_server(stored->desk_id, std::to_string(server_id), app);
  // The job refers to config, stored and server_id in this coroutine's frame, so the frame has to
  // outlive it; stored is moved from and must not be used afterwards.
  co_return co_await Runtime::global().offload(
      [&] { return write_update(server_id, config, std::move(*stored)); });
}

Task<Status> delete_server(std::shared_ptr<MCPRegistry> registry, AppHandle app, int64_t server_id,
                           std::string desk_id) {
  // The name is fetched before the row goes because the log entry needs it. Only a failure to open
  // or prepare ends the deletion; a missing row or a name that is not text gives a substitute,
  // "server-7" for id 7.
  auto name = co_await Runtime::global().offload([server_id]() -> Result<std::string> {
    QT_TRY(auto conn, db::open_app_database());
    QT_TRY(auto st, conn.prepare("SELECT name FROM mcp_servers WHERE id = ?1"));
    st.bind(1, server_id);
    auto row = st.step();
    if (row && *row && st.column_type(0) == SQLITE_TEXT) return st.column_text(0);
    return "server-" + std::to_string(server_id);
  });
  if (!name) co_return fail(name.error());
  // Uses the desk the caller named, while the DELETE below goes by the server id alone.
  co_await registry->disconnect_server(desk_id, std::to_string(server_id), app);
  co_return co_await Runtime::global().offload([&]() -> Status {
    QT_TRY(auto conn, db::open_app_database());
    QT_TRY_VOID(conn.execute("DELETE FROM mcp_servers WHERE id = ?1", server_id));
    logging::log_server_deleted(*name, std::to_string(server_id));
    return {};
  });
}

Result<std::vector<MCPServer>> list_servers(std::string_view desk_id) {
  QT_TRY(auto conn, db::open_app_database());
  // Servers added within the same second come newest first as well.
  QT_TRY(auto st, conn.prepare(std::string(kServerColumns) + " WHERE desk_id = ?1 ORDER BY created_at DESC, id DESC"));
  st.bind(1, desk_id);
  std::vector<MCPServer> out;
  for (;;) {
    // A step gives true for a row and false at the end. An error in a step or in a single record
    // drops the rows gathered so far and fails the whole list.
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(auto server, server_from_row(st));
    out.push_back(std::move(server));
  }
  return out;
}

Status log_mcp_error(std::string_view desk_id, std::optional<int64_t> server_id, std::string_view error_type,
                     std::string_view error_message, const std::optional<std::string>& stack_trace) {
  QT_TRY(auto conn, db::open_app_database());
  // The texts are bound as parameters, so quotes in a message or stack trace need no escaping.
  QT_TRY_VOID(conn.execute(
      "INSERT INTO mcp_errors (desk_id, server_id, error_type, error_message, stack_trace) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      desk_id, server_id, error_type, error_message, stack_trace.value_or("")));
  return {};
}

void track_mcp_server_added(std::string server_name, std::string transport_type, std::string workspace_type) {
  // Only these three texts are sent; the desk id, the arguments and the secrets are not among
  // them.
  Json props = Json::object();
  props["server_name"] = std::move(server_name);
  props["transport_type"] = std::move(transport_type);
  props["workspace_type"] = std::move(workspace_type);
  analytics::send_analytics_event("mcp_server_added", std::move(props));
}

}  // namespace quillora::mcp
