#pragma once
// One live connection to one MCP server: started over stdio through the Node.js runtime beside the
// program, or reached over streamable HTTP; initialised, checked, and its tools, resources and
// prompts discovered. The owner provides the exclusion: connect, discovery and disconnect need
// exclusive access, the requests only shared access.
#include <chrono>
#include <memory>

#include "mcp/session.hpp"
#include "mcp/types.hpp"

namespace quillora::mcp {

enum class ClientConnectionState { Disconnected, Connecting, Connected };

class MCPClient {
 public:
  // Bounds of the steps of a connect and of one-server requests, so that one silent server cannot
  // hold its owner for ever.
  struct Limits {
    std::chrono::milliseconds initialize{60'000};
    std::chrono::milliseconds health_check{5'000};
    std::chrono::milliseconds listing{30'000};
    std::chrono::milliseconds request{120'000};
  };

  explicit MCPClient(MCPServerConfig config);
  MCPClient(MCPServerConfig config, Limits limits);
  ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  Task<Status> connect();
  Task<void> discover_capabilities();
  Task<void> disconnect();

  Task<Result<Json>> call_tool(std::string name, Json arguments);
  // A cancelled token ends the wait at once with "Request cancelled".
  Task<Result<Json>> call_tool_with_timeout(std::string name, Json arguments, uint64_t timeout_seconds,
                                            std::optional<CancellationToken> cancel = std::nullopt);
  Task<Result<Json>> read_resource(std::string uri);
  Task<Result<Json>> get_prompt(std::string name, Json arguments);

  const MCPServerConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  ClientConnectionState state() const { return state_; }
  bool is_connected() const { return state_ == ClientConnectionState::Connected; }
  const std::vector<ToolInfo>& tools() const { return tools_; }
  const std::vector<ResourceInfo>& resources() const { return resources_; }
  const std::vector<PromptInfo>& prompts() const { return prompts_; }
  MCPServerCapabilities capabilities() const { return {tools_, resources_, prompts_}; }

 private:
  Task<Status> connect_stdio();
  Task<Status> connect_http();
  Task<Status> handshake(std::unique_ptr<Transport> transport, std::string& error_detail);
  Task<Status> verify_connection();
  Task<Result<Json>> send_request(std::string method, std::optional<Json> params, RequestOptions options);
  void drop_service();

  MCPServerConfig config_;
  Limits limits_;
  std::vector<ToolInfo> tools_;
  std::vector<ResourceInfo> resources_;
  std::vector<PromptInfo> prompts_;
  ClientConnectionState state_ = ClientConnectionState::Disconnected;
  std::shared_ptr<Session> service_;
};

// The record conversions of the listing answers (exposed for tests).
std::vector<ToolInfo> tools_from_listing(const Json& result);
std::vector<ResourceInfo> resources_from_listing(const Json& result);
std::vector<PromptInfo> prompts_from_listing(const Json& result);

// The value of the Authorization header for a configured token: "Bearer {token}", or the token
// unchanged when it already carries the scheme.
std::string bearer_header_value(const std::string& token);

// Hides what a logged value may carry: user info, query and fragment of a URL; long or
// token-looking arguments.
std::string redact_url(std::string_view url);
std::string redact_args(const std::vector<std::string>& args);

}  // namespace quillora::mcp
