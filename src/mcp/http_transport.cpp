// The streamable-HTTP transport: one POST per message, answered with JSON or an event stream, and
// after the handshake one GET that carries what the server sends outside of answers. Every
// exchange is bounded in size, ended as soon as the wait for its answer has ended, and a server
// that goes away (a failed transfer, its session gone) ends the connection at once.
#include <thread>

#include "logging/log.hpp"
#include "mcp/transport.hpp"
#include "mcp/wire.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/http_client.hpp"
#include "logging/url.hpp"

namespace quillora::mcp {

namespace {
// What one exchange holds while it lasts besides its message (the buffers of its transfer): each
// message sent without an answer to wait for counts this much against the connection's bound.
constexpr size_t kExchangeBytes = size_t{64} << 10;
constexpr size_t kMaxErrorBody = 500;  // of an error answer's body, in its error text

// A session id goes back into a header: only visible ASCII is taken.
bool is_visible_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool is_event_stream(const http::Response& r) {
  return r.status >= 200 && r.status < 300 && r.header("content-type").value_or("").starts_with("text/event-stream");
}

class HttpTransport : public Transport {
  struct Shared {
    std::mutex mutex;
    std::optional<std::string> session_id;
    std::string protocol_version;
    Callbacks callbacks;
    bool closed = false;
    CancellationToken stop;  // ends every exchange at once
    size_t unsent_bytes = 0;  // under mutex: what the messages of `send` whose exchange has not ended hold
    std::string url;
    std::optional<std::string> authorization;
    SecretSet secrets;

    void note_session(const http::Response& head) {
      if (auto sid = head.header("mcp-session-id"); sid && is_visible_ascii(*sid)) {
        std::lock_guard l(mutex);
        session_id = *sid;
      }
    }
    bool has_session() {
      std::lock_guard l(mutex);
      return session_id.has_value();
    }
    std::vector<std::pair<std::string, std::string>> base_headers() {
      std::vector<std::pair<std::string, std::string>> h;
      std::lock_guard l(mutex);
      if (authorization) h.emplace_back("Authorization", *authorization);
      if (session_id) h.emplace_back("mcp-session-id", *session_id);
      if (!protocol_version.empty()) h.emplace_back("mcp-protocol-version", protocol_version);
      return h;
    }
    // Event-stream answers come on the HTTP thread, which serves every transfer: their waiters are
    // posted to their own executors, never run there. JSON answers come on a thread of the
    // exchange's executor, where a waiter of that executor goes on once the exchange's handler has
    // returned.
    void deliver(Json m) {
      std::function<void(Json)> fn;
      {
        std::lock_guard l(mutex);
        if (closed) return;
        fn = callbacks.on_message;
      }
      if (fn) fn(std::move(m));
    }
    void unreadable(std::optional<int64_t> id, Error e) {
      std::function<void(std::optional<int64_t>, Error)> fn;
      {
        std::lock_guard l(mutex);
        if (closed) return;
        fn = callbacks.on_unreadable;
      }
      if (fn) fn(id, std::move(e));
    }
    // The server has gone: the connection ends and the owner hears why.
    void lost(std::string cause) {
      std::function<void(Error)> fn;
      {
        std::lock_guard l(mutex);
        if (closed) return;
        closed = true;
        fn = std::move(callbacks.on_close);
        callbacks = {};
      }
      stop.cancel();
      LOG_WARN(kTransportTarget, "⚠️ MCP server at {} is gone: {}", redact_url(url), cause);
      if (fn) fn(Error(ErrorKind::closed, "Connection closed: " + cause));
    }
  };

  // What one exchange read: the answers it carried were handed on as they came.
  struct Reading {
    explicit Reading(std::optional<int64_t> id) : request_id(id) {}
    std::optional<int64_t> request_id;  // the request this exchange carries, if any
    wire::EventStreamParser events;
    std::string body;  // a plain JSON answer, collected whole
    std::optional<Error> error;
  };

 public:
  HttpTransport(std::string url, std::optional<std::string> authorization, SecretSet secrets)
      : shared_(std::make_shared<Shared>()) {
    shared_->url = std::move(url);
    shared_->authorization = std::move(authorization);
    shared_->secrets = std::move(secrets);
  }

  ~HttpTransport() override { abort(); }

  void abort() override {
    auto sid = end();
    if (!sid) return;
    if (*sid) {
      // Nobody waits for the session's end; it is bounded and runs on the HTTP thread.
      std::thread([req = delete_request()] { (void)http::send_blocking(req); }).detach();
    }
  }

  Task<Status> start(Callbacks callbacks) override {
    ex_ = co_await asio::this_coro::executor;
    std::lock_guard l(shared_->mutex);
    shared_->callbacks = std::move(callbacks);
    co_return Status{};
  }

  void set_protocol_version(std::string version) override {
    std::lock_guard l(shared_->mutex);
    shared_->protocol_version = std::move(version);
  }

  // Notifications and the answers to the server's own requests: those go out whenever the server
  // asks, so what they hold while the server has not taken them is bounded (requests are bounded by
  // their callers and their waits).
  Task<Outcome<void>> send(Json message) override {
    std::optional<int64_t> id;
    if (auto it = message.find("id"); it != message.end() && it->is_number_integer()) id = it->get<int64_t>();
    std::string body = dump_json(message);
    const size_t held = body.size() + kExchangeBytes;
    bool over = false;
    {
      std::lock_guard l(shared_->mutex);
      over = shared_->unsent_bytes > 0 && shared_->unsent_bytes + held > kMaxUnwrittenBytes;
      if (!over) shared_->unsent_bytes += held;
    }
    if (over) {
      shared_->lost(kNotReadingInput);
      co_return fail(ErrorKind::closed, std::string("Connection closed: ") + kNotReadingInput);
    }
    std::string gone;
    auto r = co_await exchange(shared_, "POST", std::move(body), id, std::nullopt, gone);
    {
      std::lock_guard l(shared_->mutex);
      shared_->unsent_bytes -= held;
    }
    if (!gone.empty()) shared_->lost(std::move(gone));
    co_return r;
  }

  std::function<void()> start_request(Json message, int64_t id, std::function<void(Error)> failed) override {
    CancellationToken done;
    auto shared = shared_;
    asio::co_spawn(
        ex_,
        [shared, body = dump_json(message), id, done, failed = std::move(failed)]() mutable -> Task<void> {
          std::string gone;
          auto r = co_await exchange(shared, "POST", std::move(body), id, done, gone);
          // The answer, when there was one, has been handed on already; otherwise this ends the wait.
          failed(r ? Error("Server ended the response without an answer") : std::move(r.error()));
          if (!gone.empty()) shared->lost(std::move(gone));
        },
        asio::detached);
    return [done] { done.cancel(); };
  }

  void listen() override {
    auto shared = shared_;
    asio::co_spawn(
        ex_,
        [shared]() -> Task<void> {
          std::string gone;
          auto r = co_await exchange(shared, "GET", std::nullopt, std::nullopt, std::nullopt, gone);
          if (!gone.empty()) shared->lost(std::move(gone));
          else if (!r && !r.error().is(ErrorKind::cancelled))
            LOG_DEBUG(kTransportTarget, "The server's event stream ended: {}", shared->secrets.redact(r.error().text));
        },
        asio::detached);
  }

  Task<void> close() override {
    auto sid = end();
    if (sid && *sid) {
      auto r = co_await http::send(delete_request());
      if (!r) LOG_DEBUG(kTransportTarget, "Ending the HTTP session failed: {}", shared_->secrets.redact(r.error()));
    }
  }

 private:
  // One exchange: a POST of a message or the GET of the session's stream. Fails with kind
  // `closed` when the server has gone (then `gone` says why, and the caller ends the connection
  // once it has reported the failure), `too_large` when a message passed the limit, `cancelled`
  // when `done` or the connection's end stopped it.
  static Task<Outcome<void>> exchange(std::shared_ptr<Shared> shared, std::string method,
                                      std::optional<std::string> body, std::optional<int64_t> id,
                                      std::optional<CancellationToken> done, std::string& gone) {
    const bool listening = method == "GET";
    http::Request req;
    req.method = method;
    req.url = shared->url;
    req.follow_redirects = false;
    req.headers = shared->base_headers();
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", listening ? "text/event-stream" : "application/json, text/event-stream");
    req.body = std::move(body);
    auto reading = std::make_shared<Reading>(id);
    req.on_chunk = [shared, reading](const http::Response& head, std::string_view chunk) {
      // The session id must be known before an answer is handed on: the next message carries it.
      shared->note_session(head);
      if (is_event_stream(head)) {
        bool ok = reading->events.feed(chunk, [&](std::string& data) {
          if (data.empty()) return;
          auto m = wire::read_message(data);
          if (m)
            shared->deliver(std::move(*m));
          else
            shared->unreadable(wire::find_message_id(data).or_else([&] { return reading->request_id; }),
                               std::move(m.error()));
        });
        if (!ok) reading->error = wire::too_large();
        return ok;
      }
      if (reading->body.size() + chunk.size() > wire::kMaxMessageBytes) {
        reading->error = wire::too_large();
        return false;
      }
      reading->body.append(chunk);
      return true;
    };
    // The exchange ends with the connection, or earlier when its wait has ended.
    CancellationToken token;
    size_t on_stop = shared->stop.on_cancel([token] { token.cancel(); });
    size_t on_done = done ? done->on_cancel([token] { token.cancel(); }) : 0;
    auto resp = co_await http::send(std::move(req), token);
    shared->stop.remove(on_stop);
    if (done) done->remove(on_done);

    if (reading->error) co_return std::unexpected(*reading->error);
    if (!resp) {
      if (token.is_cancelled()) co_return fail(ErrorKind::cancelled, resp.error());
      // Nothing answered at all, or the transfer broke off: the server is not there any more.
      gone = shared->secrets.redact(resp.error());
      co_return fail(ErrorKind::closed, resp.error());
    }
    shared->note_session(*resp);
    if (listening) co_return Outcome<void>{};  // a server without a stream of its own answers 405
    if (resp->status == 404 && shared->has_session()) {
      gone = "the server no longer knows the session (HTTP 404)";
      co_return fail(ErrorKind::closed, "Session not found (HTTP 404)");
    }
    if (resp->status < 200 || resp->status >= 300) {
      // Cleaned before it is cut: a secret across the cut leaves nothing of itself.
      const SecretSet& secrets = shared->secrets;
      std::string text = secrets.redact_prefix(
          lossy_utf8(std::string_view(reading->body).substr(0, kMaxErrorBody + secrets.margin())), kMaxErrorBody);
      co_return fail(fmt::format("HTTP {} {}{}{}", resp->status, secrets.redact(resp->reason), text.empty() ? "" : ": ",
                                 text));
    }
    if (resp->header("content-type").value_or("").starts_with("application/json") && !reading->body.empty()) {
      auto parsed = wire::read_message(reading->body);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      if (parsed->is_array()) {
        for (auto& m : *parsed) shared->deliver(std::move(m));
      } else {
        shared->deliver(std::move(*parsed));
      }
    }
    co_return Outcome<void>{};
  }

  // Ends the connection: every exchange stops, nothing more is handed on. None when it had ended
  // already; else the session id to delete, if there is one.
  std::optional<std::optional<std::string>> end() {
    std::optional<std::string> sid;
    {
      std::lock_guard l(shared_->mutex);
      if (shared_->closed) return std::nullopt;
      shared_->closed = true;
      sid = shared_->session_id;
      shared_->callbacks = {};
    }
    shared_->stop.cancel();
    return sid;
  }

  http::Request delete_request() {
    http::Request req;
    req.method = "DELETE";
    req.url = shared_->url;
    req.follow_redirects = false;
    req.headers = shared_->base_headers();
    req.timeout = std::chrono::seconds(5);
    req.connect_timeout = std::chrono::seconds(5);
    return req;
  }

  std::shared_ptr<Shared> shared_;
  asio::any_io_executor ex_ = Runtime::global().executor();
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(std::string url, std::optional<std::string> authorization,
                                               SecretSet secrets) {
  return std::make_unique<HttpTransport>(std::move(url), std::move(authorization), std::move(secrets));
}

}  // namespace quillora::mcp
