#pragma once
// The stored side of a desk's MCP servers: rows of `mcp_servers` whose secrets (environment values
// and header values) live in the credential vault, the row keeping only the vault ids per name.
// Also the MCP error log. Every operation opens and closes its own database connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "db/database.hpp"
#include "mcp/registry.hpp"
#include "mcp/types.hpp"

namespace quillora::mcp {

// The checks a configuration passes before anything is stored or started: for a stdio server the
// npx package argument and the environment names; nothing for an HTTP server.
Status check_server_config(const MCPServerConfig& config);

// A column's value when it holds a text (the JSON columns are parsed only then).
std::optional<std::string> text_or_none(const db::Statement& st, int col);
// A JSON object of texts stored in a column; NULL, a non-object or unparsable text gives an empty map.
TextMap text_map_from_column(const std::optional<std::string>& text);
// A JSON array of texts stored in a column; anything else gives an empty list.
std::vector<std::string> text_list_from_column(const std::optional<std::string>& text);

// mcp_add_server: secrets into the vault, then the row; answers the record built in memory
// (secrets included, as the page sent them).
Result<MCPServer> add_server(std::string_view desk_id, const MCPServerConfig& config);
// mcp_update_server: drops the live connection, stores the new secrets, merges their ids into the
// row's, clears the server's stored capabilities and answers the row read back.
Task<Result<MCPServer>> update_server(std::shared_ptr<MCPRegistry> registry, AppHandle app, int64_t server_id,
                                      MCPServerConfig config);
// mcp_delete_server: drops the live connection under `desk_id`, then the row (its capability and
// error rows go with it). Deleting no row is no failure.
Task<Status> delete_server(std::shared_ptr<MCPRegistry> registry, AppHandle app, int64_t server_id,
                           std::string desk_id);
// mcp_list_servers: the desk's records, newest first.
Result<std::vector<MCPServer>> list_servers(std::string_view desk_id);
// mcp_log_error: an absent server id is stored as NULL, an absent stack trace as an empty text.
Status log_mcp_error(std::string_view desk_id, std::optional<int64_t> server_id, std::string_view error_type,
                     std::string_view error_message, const std::optional<std::string>& stack_trace);

// The analytics event "mcp_server_added"; returns at once.
void track_mcp_server_added(std::string server_name, std::string transport_type, std::string workspace_type);

}  // namespace quillora::mcp
