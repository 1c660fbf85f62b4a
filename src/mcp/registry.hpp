#pragma once
// The registry of live MCP connections: per desk, the clients, what the page was last told about
// each server, the desk's cached tool list and its tool index. Four maps, each behind its own fair
// asynchronous read-write lock, all private: every reader and writer goes through the operations
// below. A task holds at most two of the locks, and then `clients` first.
//
// A server is started, rediscovered and stopped outside the global locks: a connect takes them
// only for the moments it reads or writes the maps, so a slow start never holds up calls to other
// servers. Connects and disconnects of one server run one after the other. Requests hold the read
// lock of `clients` while a server answers. A connected client whose connection ends on its own
// is marked at once: the desk's tool index rebuilt without it (so calls by name reach the desk's
// live servers), its tool cache dropped, status Error with the cause, an event. A reconnect that
// fails after dropping the server's earlier client rebuilds the index and drops the cache too.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "context/app_context.hpp"
#include "mcp/client.hpp"
#include "mcp/types.hpp"
#include "runtime/async_rwlock.hpp"

namespace quillora::mcp {

inline constexpr const char* kRegistryTarget = "quillora_tallisen::mcp::registry";

// Each name once, in the order the names first occur: of a name that several servers offer, the
// tool of the server `routes` (name -> server id) sends its calls to, else the first offered.
// Providers refuse a request that names one tool twice.
std::vector<NamespacedTool> pick_routed_tools(std::vector<NamespacedTool> tools,
                                             const std::map<std::string, std::string>& routes);

class MCPRegistry : public std::enable_shared_from_this<MCPRegistry> {
 public:
  struct Options {
    // The bound of a tool call by name.
    uint64_t tool_call_timeout_seconds = 30;
    MCPClient::Limits client_limits;
  };

  static std::shared_ptr<MCPRegistry> create() { return std::make_shared<MCPRegistry>(Options{}); }
  static std::shared_ptr<MCPRegistry> create(Options options) { return std::make_shared<MCPRegistry>(options); }
  explicit MCPRegistry(Options options) : options_(options) {}

  // Connections and statuses.
  Task<Status> connect_server(std::string desk_id, std::string server_id, MCPServerConfig config, AppHandle app);
  Task<Status> disconnect_server(std::string desk_id, std::string server_id, AppHandle app);
  Task<void> rebuild_tool_index(std::string desk_id);
  Task<std::map<std::string, ServerStatusInfo>> get_desk_status_map(std::string desk_id);
  Task<MCPStatusSummary> get_desk_status_summary(std::string desk_id);

  // What a desk offers, and calls.
  Task<std::vector<NamespacedTool>> get_desk_tools(std::string desk_id);
  // The desk's tools for the model: one per name, in the order the names first occur in the desk's
  // tool list; of a name that several servers offer, the tool of the server a call by that name
  // reaches (the tool index), else the first offered.
  Task<std::vector<NamespacedTool>> get_routed_desk_tools(std::string desk_id);
  Task<Result<DeskCapabilities>> get_desk_capabilities(std::string desk_id);
  Task<Result<std::vector<ToolInfo>>> list_tools(std::string desk_id);
  Task<Result<std::vector<ResourceInfo>>> list_resources(std::string desk_id);
  Task<Result<std::vector<PromptInfo>>> list_prompts(std::string desk_id);
  Task<Outcome<Json>> read_resource(std::string desk_id, std::string server_id, std::string uri);
  Task<Outcome<Json>> get_prompt(std::string desk_id, std::string server_id, std::string name, Json arguments);
  Task<Outcome<Json>> call_server_tool(std::string desk_id, std::string server_id, std::string tool_name,
                                       Json arguments);
  // Routed through the tool index; the client map's read lock is held for the whole call.
  Task<Outcome<Json>> call_tool(std::string desk_id, std::string tool_name, Json arguments,
                                std::optional<CancellationToken> cancel = std::nullopt);
  // The id of the first connected server of the desk (in id order) that lists the resource or the
  // prompt; "default" (which names no server) when none does.
  Task<std::string> server_with_resource(std::string desk_id, std::string uri);
  Task<std::string> server_with_prompt(std::string desk_id, std::string name);

  // Stops every client (for an orderly end of the process and for tests).
  Task<void> disconnect_all();

 private:
  template <typename T>
  struct Guarded {
    AsyncRwLock lock;
    T map;
  };
  using ClientMap = std::map<std::string, std::map<std::string, std::shared_ptr<MCPClient>>>;
  using StatusMap = std::map<std::string, std::map<std::string, ServerStatusInfo>>;
  using ToolCache = std::map<std::string, std::vector<NamespacedTool>>;
  using ToolIndex = std::map<std::string, std::map<std::string, std::string>>;

  template <typename F>
  Task<Outcome<Json>> with_server(const std::string& desk_id, const std::string& server_id, F request);
  template <typename T, typename F>
  Task<Result<std::vector<T>>> plain_list(const std::string& desk_id, F items);
  template <typename Matches>
  Task<std::string> first_connected_server(const std::string& desk_id, Matches matches);
  Task<std::shared_ptr<MCPClient>> find_client(const std::string& desk_id, const std::string& server_id);
  Task<void> invalidate_tool_cache(const std::string& desk_id, const std::string& reason);
  // The end of a connected client, the status record and event it gets, and the hook that tells
  // the registry when a client's connection ends on its own.
  Task<void> record_connected(const std::string& desk_id, const std::string& server_id,
                              const std::shared_ptr<MCPClient>& client, const AppHandle& app, bool fresh);
  void watch_connection(const std::string& desk_id, const std::string& server_id,
                        const std::shared_ptr<MCPClient>& client, const AppHandle& app);
  Task<void> connection_lost(std::string desk_id, std::string server_id, std::weak_ptr<MCPClient> client, Error cause,
                             AppHandle app);
  // Serializes the connects and disconnects of one server.
  std::shared_ptr<AsyncRwLock> server_lock(const std::string& desk_id, const std::string& server_id);

  Options options_;
  std::shared_ptr<Guarded<ClientMap>> clients_ = std::make_shared<Guarded<ClientMap>>();
  std::shared_ptr<Guarded<StatusMap>> server_status_ = std::make_shared<Guarded<StatusMap>>();
  std::shared_ptr<Guarded<ToolCache>> tool_cache_ = std::make_shared<Guarded<ToolCache>>();
  std::shared_ptr<Guarded<ToolIndex>> tool_index_ = std::make_shared<Guarded<ToolIndex>>();
  std::mutex server_locks_mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<AsyncRwLock>> server_locks_;
};

void emit_mcp_status_event(const AppHandle& app, const MCPStatusChangedEvent& event);
void track_mcp_server_connected(std::string server_name, uint64_t tool_count);
// A server id as the log lines show it: a signed decimal integer, 0 when it is none.
int64_t server_id_number(std::string_view server_id);

}  // namespace quillora::mcp
