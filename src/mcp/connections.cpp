/*
 * Turns a desk's stored server rows into running connections through the registry. A row is read
 * and its secrets resolved off the coroutine's own thread, then the finished configuration is
 * moved into the registry, which is asked afterwards for the desk's summary. Starting all active
 * servers repeats that path for each one and logs a failure instead of passing it on. Trying out a
 * configuration goes past both database and registry, with a client of its own that ends with the
 * call.
 */
#include "mcp/connections.hpp"

#include "db/database.hpp"
#include "db/typed_columns.hpp"
#include "logging/logging.hpp"
#include "mcp/client.hpp"
#include "mcp/security.hpp"
#include "mcp/server_records.hpp"
#include "vault/credential_vault.hpp"

namespace quillora::mcp {

namespace {

// The command and its arguments for a log line (arguments that look like secrets hidden).
std::string command_description(const MCPServerConfig& c) {
  // A configuration without a command, such as one reached by URL, gives an empty text here.
  std::string out = c.command.value_or("");
  if (!c.args.empty()) out += " " + redact_args(c.args);
  return out;
}

}  // namespace

Result<MCPServerConfig> load_stored_server(const std::string& desk_id, const std::string& server_id) {
  MCPServerConfig config;
  // Vault ids by variable or header name, kept until the scope below has destroyed the statement
  // and connection.
  TextMap env_ids, header_ids;
  {
    QT_TRY(auto conn, db::open_app_database());
    QT_TRY(auto st, conn.prepare(
                        "SELECT name, transport_type, command, args, env, credential_vault_ids, working_dir, url, "
                        "headers, headers_vault_ids\n"
                        "FROM mcp_servers WHERE id = ?1 AND desk_id = ?2 AND is_active = true"));
    // The desk is matched too, so the id of another desk's server finds no row.
    st.bind(1, server_id).bind(2, desk_id);
    QT_TRY_VOID(db::first_row(st));
    QT_TRY(config.name, db::text_column(st, 0, "name"));
    QT_TRY(auto transport, db::text_column(st, 1, "transport_type"));
    QT_TRY(config.transport_type, transport_type_from_db_text(transport));
    QT_TRY(config.command, db::text_column(st, 2, "command"));
    QT_TRY(auto args, db::text_column(st, 3, "args"));
    config.args = text_list_from_column(args);
    env_ids = text_map_from_column(text_or_none(st, 5));
    // Vault ids replace the plain column as a whole, without merging: with ids for A and plain
    // values for A and B, B's plain value never reaches the configuration. Headers follow the same
    // rule.
    if (env_ids.empty()) config.env = text_map_from_column(text_or_none(st, 4));
    QT_TRY(config.working_dir, db::text_column(st, 6, "working_dir"));
    QT_TRY(config.url, db::text_column(st, 7, "url"));
    header_ids = text_map_from_column(text_or_none(st, 9));
    if (header_ids.empty()) config.headers = text_map_from_column(text_or_none(st, 8));
  }
  // Without ids the vault is not opened, so a vault that fails to open cannot stop such a server.
  if (env_ids.empty() && header_ids.empty()) return config;
  QT_TRY(auto vault, vault::CredentialVault::open());
  if (!env_ids.empty()) {
    auto env = vault.resolve_env_vars(env_ids);
    // One failed resolution fails the whole load, so a server is not started with part of its
    // secrets.
    if (!env) return fail("Failed to resolve env vars from vault: " + env.error());
    config.env = std::move(*env);
  }
  if (!header_ids.empty()) {
    auto headers = vault.resolve_env_vars(header_ids);
    if (!headers) return fail("Failed to resolve headers from vault: " + headers.error());
    config.headers = std::move(*headers);
  }
  return config;
}

Task<Result<MCPStatusSummary>> connect_desk_server(AppHandle app, std::shared_ptr<MCPRegistry> registry,
                                                   std::string desk_id, std::string server_id) {
  // Capturing by reference holds because the parameters live in this coroutine's frame, which
  // stays suspended until the work is done.
  auto config = co_await Runtime::global().offload([&] { return load_stored_server(desk_id, server_id); });
  if (!config) co_return fail(config.error());
  // Logged before the connect, which moves the configuration away.
  logging::log_mcp_connecting(config->name, command_description(*config));
  if (auto r = co_await registry->connect_server(desk_id, server_id, std::move(*config), app); !r)
    co_return fail(r.error());
  co_return co_await registry->get_desk_status_summary(desk_id);
}

Task<Result<std::vector<std::string>>> auto_connect_desk_servers(AppHandle app, std::shared_ptr<MCPRegistry> registry,
                                                                 std::string desk_id) {
  auto listed = co_await Runtime::global().offload([&] { return list_servers(desk_id); });
  if (!listed) co_return fail(listed.error());
  std::vector<MCPServer> active;
  for (auto& s : *listed)
    if (s.is_active) active.push_back(std::move(s));
  logging::log_mcp_auto_connecting(active.size(), desk_id);
  std::vector<std::string> connected;
  for (const auto& s : active) {
    // Row ids travel as decimal text from here on: 42 becomes "42".
    const std::string id = std::to_string(s.id);
    logging::log_registry_looking_up(s.name, id);
    // The row is read again here, so a change made since the listing counts. With three active
    // servers and one failing, two names are returned.
    auto r = co_await connect_desk_server(app, registry, desk_id, id);
    if (r)
      connected.push_back(s.name);
    else
      logging::log_mcp_connection_failed(s.name, r.error());
  }
  logging::log_mcp_auto_connect_result(connected.size(), active.size());
  co_return connected;
}

Task<Result<MCPServerCapabilities>> test_connection(MCPServerConfig config) {
  if (auto checked = check_server_config(config); !checked) co_return fail(checked.error());
  // Copied because the configuration moves into the client, while the later log lines still need
  // the name.
  const std::string name = config.name;
  logging::log_test_connection(name);
  auto client = std::make_unique<MCPClient>(std::move(config));
  if (auto r = co_await client->connect(); !r) {
    logging::log_test_failed(name, r.error());
    client.reset();
    co_return fail(r.error());
  }
  // Taken before the disconnect, as a value that outlives the client.
  auto caps = client->capabilities();
  logging::log_test_success(name, caps.tools.size(), caps.resources.size(), caps.prompts.size());
  co_await client->disconnect();
  co_return caps;
}

// The registry pointer is held by value, which keeps the registry alive while the lookup is
// suspended.
Task<std::string> server_with_resource(std::shared_ptr<MCPRegistry> registry, std::string desk_id, std::string uri) {
  co_return co_await registry->server_with_resource(std::move(desk_id), std::move(uri));
}

Task<std::string> server_with_prompt(std::shared_ptr<MCPRegistry> registry, std::string desk_id, std::string name) {
  co_return co_await registry->server_with_prompt(std::move(desk_id), std::move(name));
}

}  // namespace quillora::mcp
