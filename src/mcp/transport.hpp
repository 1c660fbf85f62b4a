#pragma once
// How a server is started or reached: the launch builder for stdio servers (always the Node.js
// runtime beside the program, with npm folders of our own), and the small transport contract that
// the protocol session speaks over (start, send, close; message, error and close callbacks).
#include <functional>
#include <memory>

#include "mcp/types.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace quillora::mcp {

inline constexpr const char* kTransportTarget = "quillora_tallisen::mcp::transport";

// Turns a stdio configuration into a child-process command: checks the command, the npx package
// and the environment, then runs node (for npx and npm through npm's own script) with the npm
// folders, PATH, HOME and USER set, the configuration's variables last. Spawns nothing.
Result<process::Command> build_stdio_command(const MCPServerConfig& config);

// Moves JSON-RPC messages to and from one server. Callbacks may run on any thread, never after
// on_close; on_close runs once, when the connection ended for whatever reason.
class Transport {
 public:
  struct Callbacks {
    std::function<void(Json)> on_message;
    std::function<void(std::string)> on_error;
    std::function<void()> on_close;
  };
  virtual ~Transport() = default;
  virtual Task<Status> start(Callbacks callbacks) = 0;
  // Sends one message. A transport whose answers come back on the send itself (HTTP) completes
  // only when that answer has been delivered or the exchange failed.
  virtual Task<Status> send(Json message) = 0;
  virtual Task<void> close() = 0;
  // Ends the connection at once without waiting (the child is killed, the HTTP session deleted in
  // the background). Used when the owner is dropped.
  virtual void abort() = 0;
  // Whether the answer to a request arrives within its own send (so a finished send without an
  // answer means none will come).
  virtual bool answers_within_send() const = 0;
  // Called by the session once the handshake settled the protocol version.
  virtual void set_protocol_version(std::string version) {}
};

// The child's standard input and output carry one JSON message a line; standard error is drained
// into debug log lines. The child is ended and reaped on close or drop.
std::unique_ptr<Transport> make_stdio_transport(std::unique_ptr<process::ChildProcess> child, std::string server_name);

// Streamable HTTP: each message is one POST answered with JSON or an event stream; the session id
// header the server hands out is sent back, and the session is ended with DELETE on close.
// `authorization` is the full header value (already "Bearer ...").
std::unique_ptr<Transport> make_http_transport(std::string url, std::optional<std::string> authorization);

}  // namespace quillora::mcp
