/*
 * Carries out the vault commands over two resources: the credential vault, which handles the
 * secret values, and the application database, which holds the descriptive columns, usage counts
 * and references. Calls that touch a secret open the vault first and put a prefix on most later
 * errors to tell which step failed. Listings read rows strictly into VaultCredential, then look up
 * the desks that use each one by searching the servers' stored id maps. Clean-up collects the ids
 * still referred to and hands them to the vault, under a lock that spans both steps.
 */
#include "vault/vault_service.hpp"

#include "runtime/debug_text.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/database.hpp"
#include "logging/log.hpp"
#include "vault/provider_query.hpp"

namespace quillora::vault {

namespace {
constexpr const char* kServiceTarget = "quillora_tallisen::commands::vault";

// One column list for three queries, joined to their endings as adjacent string literals.
// read_credential reads by position, so the order here, its indexes and kColumnNames must change
// together.
#define QT_VAULT_SELECT_COLUMNS            \
  "SELECT id, provider, display_name, metadata,\n" \
  "datetime(created_at, 'localtime'),\n"         \
  "datetime(last_used, 'localtime'),\n"          \
  "use_count\n"                                  \
  "FROM credentials_vault\n"

// SQLite sorts NULL below every value, so with DESC the entries never used come last.
constexpr const char* kListSql = QT_VAULT_SELECT_COLUMNS "ORDER BY last_used DESC, created_at DESC";
// ?1 is the whole search key, ?2 the key anywhere, ?3 the key right after a double quote, as at
// the start of a JSON string, and ?4 a server_name pair in compact JSON. In LIKE, "_" stands for
// any one character, so the key open_ai also finds the display names "Open AI" and "open-ai"; the
// "=" comparison has no such leeway.
constexpr const char* kSearchSql = QT_VAULT_SELECT_COLUMNS
    "WHERE LOWER(provider) = ?1\n"
    "OR LOWER(provider) LIKE ?2\n"
    "OR LOWER(display_name) LIKE ?2\n"
    "OR metadata LIKE ?3\n"
    "OR (provider = 'mcp_server' AND LOWER(display_name) LIKE ?2)\n"
    "OR (provider = 'mcp_server' AND metadata LIKE ?4)\n"
    "ORDER BY last_used DESC, created_at DESC";
constexpr const char* kOneSql = QT_VAULT_SELECT_COLUMNS "WHERE id = ?1";
#undef QT_VAULT_SELECT_COLUMNS

// Used in error texts only: the two datetime() columns have no alias in the query.
constexpr const char* kColumnNames[] = {"id", "provider", "display_name", "metadata", "created_at", "last_used",
                                        "use_count"};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    default: return "BLOB";
  }
}

std::string column_error(int col, const char* name, int type, const char* expected) {
  return fmt::format("Invalid column type {} at index {} ({}), expected {}", type_name(type), col, name, expected);
}

// The type is checked before the text is fetched, because SQLite would otherwise quietly convert a
// number to text.
Result<std::string> text_at(const db::Statement& st, int col, const char* name) {
  int type = st.column_type(col);
  if (type != SQLITE_TEXT) return fail(column_error(col, name, type, "TEXT"));
  return st.column_text(col);
}

// Three outcomes: NULL gives an empty optional, text gives its value, and any other type is an
// error.
Result<std::optional<std::string>> optional_text_at(const db::Statement& st, int col, const char* name) {
  int type = st.column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return fail(column_error(col, name, type, "TEXT or NULL"));
  return std::optional<std::string>(st.column_text(col));
}

Result<VaultCredential> read_credential(const db::Statement& st) {
  VaultCredential c;
  QT_TRY(c.id, text_at(st, 0, kColumnNames[0]));
  QT_TRY(c.provider, text_at(st, 1, kColumnNames[1]));
  QT_TRY(c.display_name, text_at(st, 2, kColumnNames[2]));
  QT_TRY(auto meta, optional_text_at(st, 3, kColumnNames[3]));
  QT_TRY(c.created_at, text_at(st, 4, kColumnNames[4]));
  QT_TRY(c.last_used, optional_text_at(st, 5, kColumnNames[5]));
  int type = st.column_type(6);
  if (type != SQLITE_INTEGER) return fail(column_error(6, kColumnNames[6], type, "INTEGER"));
  int64_t count = st.column_int(6);
  // The range is checked before the cast, which would wrap: 4294967296 would turn into 0.
  if (count < 0 || count > static_cast<int64_t>(UINT32_MAX))
    return fail(fmt::format("Integer {} out of range at index 6 (use_count)", count));
  c.use_count = static_cast<uint32_t>(count);
  c.metadata = nullptr;
  if (meta) {
    // Metadata that does not parse leaves the field null and keeps the row, unlike a wrong column
    // type, which fails it.
    if (auto parsed = parse_json(*meta)) c.metadata = std::move(*parsed);
  }
  return c;
}

// All or nothing: one unreadable row or failed step ends the call with its error, and the rows
// read so far are dropped.
Result<std::vector<VaultCredential>> read_all(db::Statement& st) {
  std::vector<VaultCredential> out;
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(auto c, read_credential(st));
    out.push_back(std::move(c));
  }
  return out;
}

// The ids are stored as values inside a JSON text, so a reference is found as a substring.
std::string like_anywhere(std::string_view id) { return fmt::format("%{}%", id); }

// Names of the desks (distinct by name) whose servers' environment maps mention the id.
Status fill_desk_usage(db::Connection& conn, VaultCredential& c) {
  QT_TRY(auto st, conn.prepare("SELECT DISTINCT d.name\n"
                               "FROM desks d\n"
                               "JOIN mcp_servers m ON m.desk_id = d.id\n"
                               "WHERE m.credential_vault_ids LIKE ?1"));
  st.bind(1, like_anywhere(c.id));
  std::vector<std::string> names;
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(auto name, text_at(st, 0, "name"));
    // Names are gathered aside and moved into the credential after the last row, so a failure
    // halfway leaves used_in_desks as it was.
    names.push_back(std::move(name));
  }
  c.used_in_desks = std::move(names);
  return {};
}

// ["a", "b"] with quotes, backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted_debug(names[i]);
  }
  out += "]";
  return out;
}

// Appends the values of a JSON object of texts; anything else adds nothing.
void append_map_values(std::string_view text, std::vector<std::string>& out) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  // Values wait here until the whole map has proved to be texts: {"A":"id1","B":2} adds nothing,
  // not even id1.
  std::vector<std::string> values;
  for (const auto& [k, v] : parsed->items()) {
    if (!v.is_string()) return;
    values.push_back(v.get<std::string>());
  }
  for (auto& v : values) out.push_back(std::move(v));
}

Status collect_map_column(db::Connection& conn, const char* sql, std::vector<std::string>& out) {
  QT_TRY(auto st, conn.prepare(sql));
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    // A column that is not text is passed over, where text_at would end the whole read with an
    // error.
    if (st.column_type(0) != SQLITE_TEXT) continue;
    append_map_values(st.column_text(0), out);
  }
  return {};
}
}  // namespace

Json VaultCredential::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["provider"] = provider;
  j["displayName"] = display_name;
  j["metadata"] = metadata;
  j["createdAt"] = created_at;
  // Both branches are made Json because the conditional operator needs a common type; the key is
  // present even when the value is null.
  j["lastUsed"] = last_used ? Json(*last_used) : Json(nullptr);
  j["useCount"] = use_count;
  j["usedInDesks"] = used_in_desks;
  return j;
}

Json to_json(const std::vector<VaultCredential>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(c.to_json());
  return out;
}

namespace service {

Result<std::string> store_credential(std::string_view value, std::string_view provider,
                                     std::string_view display_name, const std::optional<Json>& metadata) {
  QT_TRY(auto vault, CredentialVault::open());
  // Logged only after the store has succeeded, and with the name and provider, not the value.
  QT_TRY(std::string id, vault.store_credential(value, provider, display_name, metadata));
  LOG_INFO(kServiceTarget, "✅ [Vault] Stored credential: {} ({})", display_name, provider);
  return id;
}

Result<std::string> get_credential(std::string_view vault_id) {
  QT_TRY(auto vault, CredentialVault::open());
  QT_TRY(auto conn, db::open_app_database());
  // An unknown id updates no row, which is not an SQL error, so it is left to the vault call below
  // to report. Nothing here takes the count back when decryption fails.
  auto counted = conn.execute(
      "UPDATE credentials_vault\n"
      "         SET last_used = CURRENT_TIMESTAMP, use_count = use_count + 1\n"
      "         WHERE id = ?1",
      vault_id);
  if (!counted) return fail("Failed to update usage stats: " + counted.error());
  auto plain = vault.get_credential(vault_id);
  if (!plain) return fail("Failed to retrieve credential: " + plain.error());
  return plain;
}

Status update_credential(std::string_view vault_id, std::string_view value) {
  QT_TRY(auto vault, CredentialVault::open());
  // The value is replaced before the time stamp is written. "Failed to update metadata" therefore
  // means that the vault had already accepted the new value.
  if (auto r = vault.update_credential(vault_id, value); !r) return fail("Failed to update credential: " + r.error());
  QT_TRY(auto conn, db::open_app_database());
  auto r = conn.execute("UPDATE credentials_vault SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1", vault_id);
  if (!r) return fail("Failed to update metadata: " + r.error());
  return {};
}

Status delete_credential(std::string_view vault_id) {
  QT_TRY(auto vault, CredentialVault::open());
  // The vault goes first: if it fails, the row is not touched here and the entry can still be
  // listed and deleted again. The log line is reached only when both steps succeed.
  if (auto r = vault.delete_credential(vault_id); !r) return fail("Failed to delete credential: " + r.error());
  QT_TRY(auto conn, db::open_app_database());
  auto r = conn.execute("DELETE FROM credentials_vault WHERE id = ?1", vault_id);
  if (!r) return fail("Failed to delete metadata: " + r.error());
  LOG_INFO(kServiceTarget, "🗑️ [Vault] Deleted credential: {}", vault_id);
  return {};
}

Result<std::map<std::string, std::string>> store_mcp_env(const std::map<std::string, std::string>& env,
                                                         std::string_view desk_id, std::string_view server_name) {
  QT_TRY(auto vault, CredentialVault::open());
  auto ids = vault.store_mcp_env_vars(env, desk_id, server_name);
  if (!ids) return fail("Failed to store env vars: " + ids.error());
  return ids;
}

// Unlike get_credential, this runs no usage update of its own, so resolving a server's environment
// does not move entries up the list.
Result<std::map<std::string, std::string>> resolve_ids(const std::map<std::string, std::string>& vault_ids) {
  QT_TRY(auto vault, CredentialVault::open());
  auto values = vault.resolve_env_vars(vault_ids);
  if (!values) return fail("Failed to resolve vault IDs: " + values.error());
  return values;
}

Result<std::vector<VaultCredential>> list_credentials() {
  QT_TRY(auto conn, db::open_app_database());
  // The inner block ends the listing statement before fill_desk_usage prepares its own on the same
  // connection.
  std::vector<VaultCredential> list;
  {
    QT_TRY(auto st, conn.prepare(kListSql));
    QT_TRY(list, read_all(st));
  }
  for (auto& c : list) QT_TRY_VOID(fill_desk_usage(conn, c));
  return list;
}

Result<std::vector<VaultCredential>> search_by_provider(std::string_view provider) {
  QT_TRY_VOID(validate_provider_query(provider));
  QT_TRY(auto conn, db::open_app_database());
  const std::string key = provider_search_key(provider);
  std::vector<VaultCredential> list;
  {
    QT_TRY(auto st, conn.prepare(kSearchSql));
    // For "Open-AI" the key is open_ai and the patterns are %open_ai% and %"open_ai%. The last one
    // takes the provider as typed, since a server name is stored with its own spaces and hyphens.
    st.bind_all(key, fmt::format("%{}%", key), fmt::format("%\"{}%", key),
                fmt::format("%\"server_name\":\"{}\"%", provider));
    QT_TRY(list, read_all(st));
  }
  for (auto& c : list) {
    LOG_INFO(kServiceTarget, "🔍 [Vault] Looking for desk associations for credential: {} ({})", c.id, c.display_name);
    // DISTINCT covers desk name, desk id and server name together, so a desk with two matching
    // servers gives two rows and its name appears twice; fill_desk_usage selects the name alone
    // and gives it once.
    QT_TRY(auto st, conn.prepare("SELECT DISTINCT d.name, d.id, m.name as server_name\n"
                                 "FROM desks d\n"
                                 "JOIN mcp_servers m ON m.desk_id = d.id\n"
                                 "WHERE m.credential_vault_ids LIKE ?1"));
    std::string pattern = like_anywhere(c.id);
    LOG_INFO(kServiceTarget, "🔍 [Vault] Searching with pattern: {}", pattern);
    st.bind(1, pattern);
    std::vector<std::string> names;
    for (;;) {
      QT_TRY(bool row, st.step());
      if (!row) break;
      QT_TRY(auto desk_name, text_at(st, 0, "name"));
      QT_TRY(auto desk_id, text_at(st, 1, "id"));
      QT_TRY(auto server_name, text_at(st, 2, "server_name"));
      LOG_INFO(kServiceTarget, "🔍 [Vault] Found desk: {} (id: {}) via server: {}", desk_name, desk_id, server_name);
      names.push_back(std::move(desk_name));
    }
    // Copied, not moved, because the log line below still reads names.
    c.used_in_desks = names;
    LOG_INFO(kServiceTarget, "🔍 [Vault] Credential {} has {} desk associations: {}", c.id, names.size(),
             quoted_list(names));
  }
  LOG_INFO(kServiceTarget, "🔍 [Vault] Searched for provider '{}', found {} credentials", provider, list.size());
  return list;
}

Result<VaultCredential> get_credential_metadata(std::string_view vault_id) {
  QT_TRY(auto conn, db::open_app_database());
  // A lambda, so that the early returns of QT_TRY end only this step. A missing row, a failed
  // query and an unreadable column then all become the one "Credential not found" error.
  auto read_one = [&]() -> Result<VaultCredential> {
    QT_TRY(auto st, conn.prepare(kOneSql));
    st.bind(1, vault_id);
    QT_TRY(bool row, st.step());
    if (!row) return fail("no row");
    return read_credential(st);
  };
  auto c = read_one();
  if (!c) return fail("Credential not found: " + std::string(vault_id));
  // A failure in the desk lookup keeps its own error text, because the entry itself was found.
  QT_TRY_VOID(fill_desk_usage(conn, *c));
  return c;
}

Result<std::vector<std::string>> referenced_vault_ids() {
  QT_TRY(auto conn, db::open_app_database());
  std::vector<std::string> ids;
  // An error in any of the three sources ends the call instead of returning a shorter list, since
  // clean-up treats ids that are not listed as unreferenced.
  QT_TRY_VOID(collect_map_column(
      conn, "SELECT credential_vault_ids FROM mcp_servers WHERE credential_vault_ids IS NOT NULL", ids));
  QT_TRY_VOID(collect_map_column(conn, "SELECT headers_vault_ids FROM mcp_servers WHERE headers_vault_ids IS NOT NULL", ids));
  // An empty value is a cleared setting and refers to nothing.
  QT_TRY(auto st, conn.prepare("SELECT value FROM app_settings WHERE key LIKE '%_vault_id' AND value != ''"));
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(auto value, text_at(st, 0, "value"));
    ids.push_back(std::move(value));
  }
  return ids;
}

Result<uint32_t> cleanup_orphaned() {
  QT_TRY(auto vault, CredentialVault::open());
  return cleanup_orphaned(vault);
}

Result<uint32_t> cleanup_orphaned(const CredentialVault& vault) {
  // Taken before the references are read and held until the deletion is done. Otherwise an entry
  // whose reference is written between the two steps would be missing from the list and deleted
  // while in use.
  ReferenceGuard guard;
  QT_TRY(auto referenced, referenced_vault_ids());
  auto deleted = vault.cleanup_orphaned(referenced);
  if (!deleted) return fail("Failed to cleanup: " + deleted.error());
  return deleted;
}

}  // namespace service
}  // namespace quillora::vault
