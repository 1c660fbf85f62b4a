#pragma once
// One live connection to one MCP server: started over stdio through the Node.js runtime beside the
// program, or reached over streamable HTTP; initialised, checked, and its tools, resources and
// prompts discovered. The owner provides the exclusion: connect, discovery and disconnect need
// exclusive access, the requests only shared access.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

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

  // A result that is not a JSON object fails with kind `invalid`; a client whose connection has
  // ended fails at once with kind `closed`.
  Task<Outcome<Json>> call_tool(std::string name, Json arguments);
  // A cancelled token ends the wait at once with "Request cancelled" (kind `cancelled`); the time
  // bound with "Tool execution timed out after {n} seconds" (kind `timed_out`).
  Task<Outcome<Json>> call_tool_with_timeout(std::string name, Json arguments, uint64_t timeout_seconds,
                                             std::optional<CancellationToken> cancel = std::nullopt);
  Task<Outcome<Json>> read_resource(std::string uri);
  Task<Outcome<Json>> get_prompt(std::string name, Json arguments);

  // `fn` hears, once, that the connection of a connected client ended on its own (the server
  // process died, the HTTP server went away), with the cause; at once when that already happened.
  // The client is no longer connected from that moment. Not called for disconnect or drop.
  void on_connection_lost(std::function<void(Error cause)> fn);

  const MCPServerConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  ClientConnectionState state() const { return hub_->state; }
  bool is_connected() const { return hub_->state == ClientConnectionState::Connected; }
  // Copies, safe to take while a rediscovery runs.
  std::vector<ToolInfo> tools() const;
  std::vector<ResourceInfo> resources() const;
  std::vector<PromptInfo> prompts() const;
  MCPServerCapabilities capabilities() const;
  // What this client keeps out of its server's text: the credentials it hands over out of
  // everything, every value of the environment and headers out of errors and the log.
  const Redaction& redaction() const { return redaction_; }

 private:
  Task<Status> connect_stdio();
  Task<Status> connect_http();
  Task<Status> handshake(std::unique_ptr<Transport> transport, std::string& error_detail);
  Task<Status> verify_connection();
  Task<Outcome<Json>> send_request(std::string method, std::optional<Json> params, RequestOptions options);
  void drop_service();

  // What the session's end reaches, shared with its callback (which may run on any thread).
  struct Hub {
    std::mutex mutex;
    std::atomic<ClientConnectionState> state{ClientConnectionState::Disconnected};
    uint64_t generation = 0;  // of the current connection; a stale session's end is ignored
    std::optional<Error> lost;
    std::function<void(Error)> on_lost;
  };
  static void lost(const std::shared_ptr<Hub>& hub, uint64_t generation, Error cause);

  MCPServerConfig config_;
  Limits limits_;
  Redaction redaction_;
  SecretHold held_;  // the diagnostics net, out of every log line while the client lives
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  mutable std::mutex mutex_;  // the lists and the service
  std::vector<ToolInfo> tools_;
  std::vector<ResourceInfo> resources_;
  std::vector<PromptInfo> prompts_;
  std::shared_ptr<Session> service_;
};

// The record conversions of the listing answers (exposed for tests).
std::vector<ToolInfo> tools_from_listing(const Json& result);
// How many tools the listing gives (as many as tools_from_listing, without copying them).
size_t listed_tool_count(const Json& result);
std::vector<ResourceInfo> resources_from_listing(const Json& result);
std::vector<PromptInfo> prompts_from_listing(const Json& result);

// The value of the Authorization header for a configured token: "Bearer {token}", or the token
// unchanged when it already carries the scheme.
std::string bearer_header_value(const std::string& token);

// Hides what logged arguments may carry: long or token-looking ones.
std::string redact_args(const std::vector<std::string>& args);

// What a server's text is cleaned of (see logging/redaction.hpp): out of its data, the values of
// the environment variables and headers whose names mark credentials, both forms of the
// Authorization header (as configured and as sent, "Bearer <token>") and the token itself, and the
// user info and query values of its address; out of its errors and the log, also every other
// value of its environment and headers.
Redaction redaction_of(const MCPServerConfig& config);

}  // namespace quillora::mcp
