#pragma once
// One JSON-RPC 2.0 session with an MCP server over a transport: request ids, pending answers,
// time-outs (a timed-out request is dropped and "notifications/cancelled" sent), the initialize
// handshake, pings from the server. When the transport closes, every pending request fails at once.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mcp/transport.hpp"
#include "runtime/cancellation.hpp"

namespace quillora::mcp {

inline constexpr const char* kProtocolVersion = "2025-03-26";

struct RequestOptions {
  std::optional<std::chrono::milliseconds> timeout;
  // The error text of a request that ran out of time.
  std::string timeout_error = "Request timed out";
  std::optional<CancellationToken> cancel;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes the transport over; nothing is sent before start().
  static std::shared_ptr<Session> create(asio::any_io_executor ex, std::unique_ptr<Transport> transport);
  ~Session();

  Task<Status> start();
  // Sends the initialize request with our identity, then "notifications/initialized".
  // Returns the server's initialize result.
  Task<Result<Json>> initialize(std::optional<std::chrono::milliseconds> timeout);
  // Sends one request and waits for its result. A JSON-RPC error answer becomes
  // "MCP error {code}: {message}".
  Task<Result<Json>> request(std::string method, std::optional<Json> params, RequestOptions options = {});
  Task<Status> notify(std::string method, std::optional<Json> params);
  // Ends the connection (child stopped, HTTP session deleted); pending requests fail.
  Task<void> close();
  // Ends the connection at once without waiting; pending requests fail.
  void abort();
  bool is_closed() const;

 private:
  struct Pending;
  Session(asio::any_io_executor ex, std::unique_ptr<Transport> transport);
  void on_message(Json message);
  void on_closed();
  void complete(int64_t id, Result<Json> result);
  void answer_server_request(const Json& message);
  void send_detached(Json message);

  asio::any_io_executor ex_;
  std::unique_ptr<Transport> transport_;
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace quillora::mcp
