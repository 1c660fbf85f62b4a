#pragma once
// One JSON-RPC 2.0 session with an MCP server over a transport: request ids, pending answers,
// time-outs (a timed-out request is dropped and "notifications/cancelled" sent), the initialize
// handshake, pings from the server. When the transport closes, every pending request fails at once.
//
// Each answer is handed to the request's waiter through a set-once value, which resumes it on the
// thread that hands it over when it can (the transport's reader, a thread of the waiter's own
// executor) instead of waking another one; one timer serves the deadlines of all requests of the
// session.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/transport.hpp"
#include "runtime/cancellation.hpp"
#include "logging/redaction.hpp"

namespace quillora::mcp {

inline constexpr const char* kProtocolVersion = "2025-03-26";

struct RequestOptions {
  std::optional<std::chrono::milliseconds> timeout;
  // The error text of a request that ran out of time (kind `timed_out`).
  std::string timeout_error = "Request timed out";
  std::optional<CancellationToken> cancel;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes the transport over; nothing is sent before start(). What the server answers as data
  // (results, listings) is cleaned of `redaction.data`; every error text and the cause of the
  // connection's end of `redaction.diagnostics`.
  static std::shared_ptr<Session> create(asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                         Redaction redaction = {}, std::string server_name = {});
  ~Session();

  // `on_lost` hears, once, when the connection ends on its own (not through close or abort).
  Task<Status> start(std::function<void(Error)> on_lost = {});
  // Sends the initialize request with our identity, then "notifications/initialized".
  // Returns the server's initialize result.
  Task<Outcome<Json>> initialize(std::optional<std::chrono::milliseconds> timeout);
  // Sends one request and waits for its result. A JSON-RPC error answer becomes
  // "MCP error {code}: {message}"; a time-out fails with kind `timed_out`, a cancel with
  // `cancelled`, a connection that ended with `closed`, an unreadable answer with `invalid` or
  // `too_large`.
  Task<Outcome<Json>> request(std::string method, std::optional<Json> params, RequestOptions options = {});
  // Sends requests without parameters in order and gives their results (as request does) in that
  // order. Over a transport that keeps the order they go out at once, and each is given the time
  // it would have had when sent after the answer to the one before: the k-th one k times the
  // time bound of `options`; otherwise each is sent once the one before has its answer.
  Task<std::vector<Outcome<Json>>> requests(std::vector<std::string> methods, RequestOptions options);
  Task<Status> notify(std::string method, std::optional<Json> params);
  // Ends the connection (child stopped, HTTP session deleted); pending requests fail.
  Task<void> close();
  // Ends the connection at once without waiting; pending requests fail.
  void abort();
  bool is_closed() const;
  // Why the connection ended on its own; none while it is open or when the owner ended it.
  std::optional<Error> lost_cause() const;

 private:
  struct Pending;
  using Clock = std::chrono::steady_clock;
  Session(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Redaction redaction, std::string name);
  void on_message(Json message);
  void on_unreadable(std::optional<int64_t> id, Error error);
  void on_closed(std::optional<Error> cause);
  // Completes a pending request once.
  void complete(int64_t id, Outcome<Json> result);
  void answer_server_request(const Json& message);
  void send_detached(Json message);
  void arm_timer(Clock::time_point at);  // under mutex_
  void on_deadline();
  // Registers the request of `p` and sends it; `p` has its result at once when it cannot be sent.
  void begin(Pending& p, std::optional<Json> params);
  // Waits for the result of `p`, begun before.
  Task<Outcome<Json>> finish(Pending& p);

  asio::any_io_executor ex_;
  std::unique_ptr<Transport> transport_;
  Redaction redaction_;
  std::string server_name_;
  std::function<void(Error)> on_lost_;
  mutable std::mutex mutex_;
  std::unordered_map<int64_t, Pending*> pending_;
  std::multimap<Clock::time_point, int64_t> deadlines_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_for_;
  int64_t next_id_ = 0;
  bool closed_ = false;
  bool ending_ = false;  // the owner is closing it
  std::optional<Error> lost_cause_;
};

}  // namespace quillora::mcp
