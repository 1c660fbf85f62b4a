#pragma once
// The registry of live MCP connections: per desk, the clients, what the page was last told about
// each server, the desk's cached tool list and its tool index. Four maps, each behind its own fair
// asynchronous read-write lock. A task holds at most two of them, and then `clients` first.
// Connects and disconnects hold the write locks of `clients` and `server_status` while a server is
// started, rediscovered or stopped; requests hold the read lock of `clients` while a server answers.
#include <map>
#include <memory>
#include <string>

#include "context/app_context.hpp"
#include "mcp/client.hpp"
#include "mcp/types.hpp"
#include "runtime/async_rwlock.hpp"

namespace quillora::mcp {

inline constexpr const char* kRegistryTarget = "quillora_tallisen::mcp::registry";

class MCPRegistry {
 public:
  struct Options {
    // The bound of a tool call by name.
    uint64_t tool_call_timeout_seconds = 30;
    MCPClient::Limits client_limits;
  };

  static std::shared_ptr<MCPRegistry> create() { return std::make_shared<MCPRegistry>(Options{}); }
  static std::shared_ptr<MCPRegistry> create(Options options) { return std::make_shared<MCPRegistry>(options); }
  explicit MCPRegistry(Options options) : options_(options) {}

  template <typename T>
  struct Guarded {
    AsyncRwLock lock;
    T map;
  };
  using ClientMap = std::map<std::string, std::map<std::string, std::shared_ptr<MCPClient>>>;
  using StatusMap = std::map<std::string, std::map<std::string, ServerStatusInfo>>;
  using ToolCache = std::map<std::string, std::vector<NamespacedTool>>;
  using ToolIndex = std::map<std::string, std::map<std::string, std::string>>;

  // Connections and statuses.
  Task<Status> connect_server(std::string desk_id, std::string server_id, MCPServerConfig config, AppHandle app);
  Task<Status> disconnect_server(std::string desk_id, std::string server_id, AppHandle app);
  Task<void> rebuild_tool_index(std::string desk_id);
  Task<std::map<std::string, ServerStatusInfo>> get_desk_status_map(std::string desk_id);
  Task<MCPStatusSummary> get_desk_status_summary(std::string desk_id);

  // What a desk offers, and calls.
  Task<std::vector<NamespacedTool>> get_desk_tools(std::string desk_id);
  Task<Result<DeskCapabilities>> get_desk_capabilities(std::string desk_id);
  Task<Result<std::vector<ToolInfo>>> list_tools(std::string desk_id);
  Task<Result<std::vector<ResourceInfo>>> list_resources(std::string desk_id);
  Task<Result<std::vector<PromptInfo>>> list_prompts(std::string desk_id);
  Task<Result<Json>> read_resource(std::string desk_id, std::string server_id, std::string uri);
  Task<Result<Json>> get_prompt(std::string desk_id, std::string server_id, std::string name, Json arguments);
  Task<Result<Json>> call_server_tool(std::string desk_id, std::string server_id, std::string tool_name, Json arguments);
  // Routed through the tool index; the client map's read lock is held for the whole call.
  Task<Result<Json>> call_tool(std::string desk_id, std::string tool_name, Json arguments,
                               std::optional<CancellationToken> cancel = std::nullopt);

  // Stops every client (for an orderly end of the process and for tests).
  Task<void> disconnect_all();

  std::shared_ptr<Guarded<ClientMap>> clients = std::make_shared<Guarded<ClientMap>>();
  std::shared_ptr<Guarded<StatusMap>> server_status = std::make_shared<Guarded<StatusMap>>();
  std::shared_ptr<Guarded<ToolCache>> tool_cache = std::make_shared<Guarded<ToolCache>>();
  std::shared_ptr<Guarded<ToolIndex>> tool_index = std::make_shared<Guarded<ToolIndex>>();

 private:
  template <typename F>
  Task<Result<Json>> with_server(const std::string& desk_id, const std::string& server_id, F request);
  template <typename T, typename F>
  Task<Result<std::vector<T>>> plain_list(const std::string& desk_id, F items);
  Task<void> invalidate_tool_cache(const std::string& desk_id, const std::string& reason);

  Options options_;
};

void emit_mcp_status_event(const AppHandle& app, const MCPStatusChangedEvent& event);
void track_mcp_server_connected(std::string server_name, uint64_t tool_count);
// A server id as the log lines show it: a signed decimal integer, 0 when it is none.
int64_t server_id_number(std::string_view server_id);

}  // namespace quillora::mcp
