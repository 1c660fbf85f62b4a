#pragma once
// How a server is started or reached: the launch builder for stdio servers (always the Node.js
// runtime beside the program, with npm folders of our own), and the small transport contract that
// the protocol session speaks over (start, send, close; message, error and close callbacks).
#include <functional>
#include <memory>

#include "mcp/types.hpp"
#include "runtime/process.hpp"
#include "logging/redaction.hpp"
#include "runtime/runtime.hpp"

namespace quillora::mcp {

inline constexpr const char* kTransportTarget = "quillora_tallisen::mcp::transport";

// Turns a stdio configuration into a child-process command: checks the command, the npx package
// and the environment, then runs node (for npx and npm through npm's own script) with the npm
// folders, PATH, HOME and USER set, the configuration's variables last. Spawns nothing.
Result<process::Command> build_stdio_command(const MCPServerConfig& config);

// What may wait to be written to one server at a time (the messages it has not taken yet, beyond
// the one being written): a server that stops reading its input while it keeps sending requests
// (pings) would otherwise have their answers queued without end. Past it the connection ends with
// "Connection closed: the server is not reading its input".
inline constexpr size_t kMaxUnwrittenBytes = size_t{8} << 20;
inline constexpr const char* kNotReadingInput = "the server is not reading its input";

// Moves JSON-RPC messages to and from one server. Callbacks may run on any thread, never after
// on_close; on_close runs once, when the connection ended for whatever reason.
class Transport {
 public:
  struct Callbacks {
    // One message from the server.
    std::function<void(Json message)> on_message;
    // A message that could not be read (kind `invalid` or `too_large`), with the id of the request
    // it answers when that could be found.
    std::function<void(std::optional<int64_t> id, Error error)> on_unreadable;
    // The connection has ended on its own (not by close or abort), and why.
    std::function<void(Error cause)> on_close;
  };
  virtual ~Transport() = default;
  virtual Task<Status> start(Callbacks callbacks) = 0;
  // Sends one message; completes once it is written (HTTP: once its exchange has ended).
  virtual Task<Outcome<void>> send(Json message) = 0;
  // Starts the exchange of one request and returns at once: the answer comes through on_message,
  // a failure of the exchange through `failed` (at most once, from any thread). The returned
  // function, when there is one, ends the exchange: the owner calls it once the request's wait has
  // ended (answer, time-out, cancel), so that nothing more is read for it.
  virtual std::function<void()> start_request(Json message, int64_t id, std::function<void(Error)> failed) = 0;
  // Called once the handshake is complete: a transport that can hear from the server outside of
  // answers starts listening (HTTP: the event stream of the session).
  virtual void listen() {}
  virtual Task<void> close() = 0;
  // Ends the connection at once without waiting (the child is killed, the HTTP session deleted in
  // the background). Used when the owner is dropped.
  virtual void abort() = 0;
  // Called by the session once the handshake settled the protocol version.
  virtual void set_protocol_version(std::string version) {}
  // Whether the server reads the messages in the order they were sent (one stream), so that
  // requests can go out without waiting for the answers in between.
  virtual bool keeps_order() const { return false; }
};

// The child's standard input and output carry one JSON message a line; standard error is drained
// into debug log lines, each cleaned of `secrets` (the diagnostics net) before it is cut at 2,000
// bytes. The child is ended and reaped on close or drop.
std::unique_ptr<Transport> make_stdio_transport(std::unique_ptr<process::ChildProcess> child, std::string server_name,
                                                SecretSet secrets = {});

// Streamable HTTP: each message is one POST answered with JSON or an event stream; the session id
// header the server hands out is sent back, and the session is ended with DELETE on close.
// `authorization` is the full header value (already "Bearer ..."). Error bodies are cleaned of
// `secrets` (the diagnostics net) before they are cut at 500 bytes.
std::unique_ptr<Transport> make_http_transport(std::string url, std::optional<std::string> authorization,
                                               SecretSet secrets = {});

}  // namespace quillora::mcp
