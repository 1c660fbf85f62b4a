#pragma once
// Stored servers to live connections and back: a desk's stored server is read, its secrets are
// put back from the vault, and the registry starts it; a desk's active servers one after the
// other; a configuration tried once without storing anything. Also the routing of the requests
// that name no server.
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "mcp/registry.hpp"
#include "mcp/types.hpp"

namespace quillora::mcp {

// The active server `server_id` (decimal row id) of `desk_id` with its secrets from the vault.
Result<MCPServerConfig> load_stored_server(const std::string& desk_id, const std::string& server_id);

// Starts one stored server and answers the desk's summary.
Task<Result<MCPStatusSummary>> connect_desk_server(AppHandle app, std::shared_ptr<MCPRegistry> registry,
                                                   std::string desk_id, std::string server_id);
// Starts the desk's active servers, newest first, one at a time; answers the names that connected.
// Only a failure to list the servers fails.
Task<Result<std::vector<std::string>>> auto_connect_desk_servers(AppHandle app, std::shared_ptr<MCPRegistry> registry,
                                                                 std::string desk_id);
// Connects a throw-away client and answers what the server offers; nothing is kept.
Task<Result<MCPServerCapabilities>> test_connection(MCPServerConfig config);

// The id of the first connected server of the desk (in id order) that lists the resource or the
// prompt; "default" (which names no server) when none does.
Task<std::string> server_with_resource(std::shared_ptr<MCPRegistry> registry, std::string desk_id, std::string uri);
Task<std::string> server_with_prompt(std::shared_ptr<MCPRegistry> registry, std::string desk_id, std::string name);

}  // namespace quillora::mcp
