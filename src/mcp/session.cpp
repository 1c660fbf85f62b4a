#include "mcp/session.hpp"

#include <deque>

#include "logging/log.hpp"
#include "mcp/wire.hpp"
#include "runtime/set_once.hpp"

namespace quillora::mcp {

namespace {
constexpr const char* kSessionTarget = "quillora_tallisen::mcp::client";

Json envelope() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  return m;
}

Error connection_closed() { return Error(ErrorKind::closed, "Connection closed"); }
}  // namespace

// One request waiting for its answer. It lives in the frame of the request's coroutine; whoever
// completes it (the reader, the deadline timer, a cancel, the close) takes it out of the session's
// table and hands its result over, both under the session's mutex: completed exactly once. A frame
// that ends without its result (its coroutine was cancelled while it waited, and the requests sent
// with it are still out) takes it out of the table itself, as a cancel does.
struct Session::Pending {
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (session && !result.is_set()) session->complete(id, fail(ErrorKind::cancelled, "Request cancelled"));
    if (cancel_hook) options->cancel->remove(*cancel_hook);
  }

  SetOnce<Outcome<Json>> result;
  Session* session = nullptr;         // once it was put in the table
  int64_t id = -1;                    // while it is in the table
  std::function<void()> end_exchange;  // from the transport, when it has one
  std::optional<std::multimap<Clock::time_point, int64_t>::iterator> deadline;
  const RequestOptions* options = nullptr;
  std::string_view method;
  std::optional<size_t> cancel_hook;  // on options->cancel, while the request is registered
};

std::shared_ptr<Session> Session::create(asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                         Redaction redaction, std::string server_name) {
  return std::shared_ptr<Session>(new Session(std::move(ex), std::move(transport), std::move(redaction),
                                              std::move(server_name)));
}

Session::Session(asio::any_io_executor ex, std::unique_ptr<Transport> transport, Redaction redaction, std::string name)
    : ex_(ex), transport_(std::move(transport)), redaction_(std::move(redaction)), server_name_(std::move(name)),
      timer_(ex) {}

Session::~Session() {
  if (transport_) transport_->abort();
}

Task<Status> Session::start(std::function<void(Error)> on_lost) {
  on_lost_ = std::move(on_lost);
  std::weak_ptr<Session> weak = weak_from_this();
  Transport::Callbacks cb;
  // A strong hold for the length of each call.
  cb.on_message = [weak](Json m) {
    if (auto s = weak.lock()) s->on_message(std::move(m));
  };
  cb.on_unreadable = [weak](std::optional<int64_t> id, Error e) {
    if (auto s = weak.lock()) s->on_unreadable(id, std::move(e));
  };
  cb.on_close = [weak](Error cause) {
    if (auto s = weak.lock()) s->on_closed(std::move(cause));
  };
  co_return co_await transport_->start(std::move(cb));
}

bool Session::is_closed() const {
  std::lock_guard l(mutex_);
  return closed_;
}

std::optional<Error> Session::lost_cause() const {
  std::lock_guard l(mutex_);
  return lost_cause_;
}

void Session::complete(int64_t id, Outcome<Json> result) {
  std::function<void()> end_exchange;
  {
    std::lock_guard l(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending& p = *it->second;
    pending_.erase(it);
    if (p.deadline) deadlines_.erase(*p.deadline);
    end_exchange = std::move(p.end_exchange);
    // Handed over under the lock (the waiter never goes on inside `set`): a request out of the
    // table has its result, and the last use of `p` is here.
    p.result.set(std::move(result));
  }
  if (end_exchange) end_exchange();
}

void Session::on_closed(std::optional<Error> cause) {
  std::vector<int64_t> ids;
  std::function<void(Error)> lost;
  {
    std::lock_guard l(mutex_);
    if (closed_) return;
    closed_ = true;
    if (cause && !ending_) {
      redaction_.diagnostics.redact_in_place(cause->text);
      lost_cause_ = cause;
      lost = std::move(on_lost_);
    }
    ids.reserve(pending_.size());
    for (const auto& [id, p] : pending_) ids.push_back(id);
    timer_.cancel();
  }
  // A message over the limit that could not be matched to its request ended the connection: the
  // requests hear that; otherwise the connection simply closed.
  Error failure = cause && cause->is(ErrorKind::too_large) ? *cause : connection_closed();
  for (int64_t id : ids) complete(id, std::unexpected(failure));
  if (lost) lost(*cause);
}

void Session::on_message(Json message) {
  if (!message.is_object()) return;
  // Data loses the secrets only; an error answer's text becomes an error text, cleaned below.
  wire::redact(message, redaction_.data);
  auto id = message.find("id");
  bool has_method = message.contains("method");
  if (has_method) {
    if (id != message.end() && !id->is_null()) answer_server_request(message);
    return;  // notifications from the server need nothing from us
  }
  if (id == message.end() || !id->is_number_integer()) return;
  int64_t rid = id->get<int64_t>();
  if (auto err = message.find("error"); err != message.end()) {
    std::string text = "MCP error";
    if (err->is_object()) {
      auto code = err->find("code");
      auto msg = err->find("message");
      if (code != err->end() && code->is_number_integer()) text += " " + std::to_string(code->get<int64_t>());
      text += ": ";
      if (msg != err->end() && msg->is_string()) text += msg->get<std::string>();
    }
    complete(rid, fail(std::move(text)));
    return;
  }
  auto result = message.find("result");
  complete(rid, result == message.end() ? Json::object() : std::move(*result));
}

void Session::on_unreadable(std::optional<int64_t> id, Error error) {
  redaction_.diagnostics.redact_in_place(error.text);
  LOG_WARN(kSessionTarget, "⚠️ Unreadable message from MCP server {}{}: {}", server_name_,
           id ? " (answer to request " + std::to_string(*id) + ")" : std::string(), error.text);
  if (id) {
    complete(*id, std::unexpected(std::move(error)));
    return;
  }
  if (!error.is(ErrorKind::too_large)) return;
  // An answer too large to keep, whose request could not be told: with one request waiting it was
  // that one's; otherwise no waiter can be told apart, and the connection ends for all of them.
  std::optional<int64_t> only;
  {
    std::lock_guard l(mutex_);
    if (pending_.size() == 1) only = pending_.begin()->first;
  }
  if (only) {
    complete(*only, std::unexpected(std::move(error)));
    return;
  }
  transport_->abort();
  on_closed(std::move(error));
}

void Session::answer_server_request(const Json& message) {
  Json answer = envelope();
  answer["id"] = message["id"];
  if (message["method"] == "ping") {
    answer["result"] = Json::object();
  } else {
    answer["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
  }
  send_detached(std::move(answer));
}

void Session::send_detached(Json message) {
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), message = std::move(message)]() mutable -> Task<void> {
        if (auto r = co_await self->transport_->send(std::move(message)); !r)
          LOG_DEBUG(kSessionTarget, "Sending a message failed: {}",
                    self->redaction_.diagnostics.redact(r.error().text));
      },
      asio::detached);
}

void Session::arm_timer(Clock::time_point at) {
  armed_for_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_deadline();
  });
}

void Session::on_deadline() {
  std::vector<std::pair<int64_t, std::string>> expired;  // id, time-out text
  {
    std::lock_guard l(mutex_);
    armed_for_.reset();
    auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      int64_t id = deadlines_.begin()->second;
      if (auto it = pending_.find(id); it != pending_.end()) {
        it->second->deadline.reset();
        expired.emplace_back(id, it->second->options->timeout_error);
        LOG_DEBUG(kSessionTarget, "Request {} ({}) timed out; cancelling it", id, it->second->method);
      }
      deadlines_.erase(deadlines_.begin());
    }
    if (!deadlines_.empty() && !closed_) arm_timer(deadlines_.begin()->first);
  }
  for (auto& [id, text] : expired) {
    complete(id, fail(ErrorKind::timed_out, text));
    Json note = envelope();
    note["method"] = "notifications/cancelled";
    note["params"] = Json{{"requestId", id}, {"reason", text}};
    send_detached(std::move(note));
  }
}

void Session::begin(Pending& p, std::optional<Json> params) {
  const RequestOptions& options = *p.options;
  int64_t id = 0;
  {
    std::lock_guard l(mutex_);
    if (closed_) {
      p.result.set(std::unexpected(connection_closed()));
      return;
    }
    id = next_id_++;
    p.id = id;
    p.session = this;
    pending_.emplace(id, &p);
    if (options.timeout) {
      auto at = Clock::now() + *options.timeout;
      p.deadline = deadlines_.emplace(at, id);
      // One timer for all: it is moved only for a deadline earlier than the one it waits for.
      if (!armed_for_ || at < *armed_for_) arm_timer(at);
    }
  }
  std::weak_ptr<Session> weak = weak_from_this();
  if (options.cancel)
    p.cancel_hook = options.cancel->on_cancel([weak, id] {
      if (auto self = weak.lock()) self->complete(id, fail(ErrorKind::cancelled, "Request cancelled"));
    });

  Json message = envelope();
  message["id"] = id;
  message["method"] = p.method;
  if (params) message["params"] = std::move(*params);
  auto end_exchange = transport_->start_request(std::move(message), id, [weak, id](Error e) {
    if (auto self = weak.lock()) self->complete(id, std::unexpected(std::move(e)));
  });
  if (end_exchange) {
    std::unique_lock l(mutex_);
    if (!pending_.contains(id)) {
      l.unlock();
      end_exchange();  // already over
    } else {
      p.end_exchange = std::move(end_exchange);
    }
  }
}

Task<Outcome<Json>> Session::finish(Pending& p) {
  auto handed = co_await p.result.wait();
  if (!handed) {
    // This coroutine itself was cancelled: the request leaves the table, which points at its frame,
    // and fails as a cancel does (unless it was completed meanwhile). Either way its result is
    // there now; the second wait takes it at once, or throws as any wait of a cancelled coroutine
    // does, and then the frames of the requests sent with it take them out of the table as they end.
    complete(p.id, fail(ErrorKind::cancelled, "Request cancelled"));
    handed = co_await p.result.wait();
  }
  Outcome<Json> result = std::move(*handed);
  if (!result) redaction_.diagnostics.redact_in_place(result.error().text);
  co_return result;
}

Task<Outcome<Json>> Session::request(std::string method, std::optional<Json> params, RequestOptions options) {
  Pending p;
  p.options = &options;
  p.method = method;
  begin(p, std::move(params));
  co_return co_await finish(p);
}

Task<std::vector<Outcome<Json>>> Session::requests(std::vector<std::string> methods, RequestOptions options) {
  const bool at_once = transport_->keeps_order();
  std::vector<RequestOptions> each(methods.size(), options);
  std::deque<Pending> pending(methods.size());  // in place: the table points at them
  std::vector<Outcome<Json>> results;
  results.reserve(methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    if (at_once && options.timeout) each[i].timeout = *options.timeout * static_cast<int>(i + 1);
    pending[i].options = &each[i];
    pending[i].method = methods[i];
    begin(pending[i], std::nullopt);
    if (!at_once) results.push_back(co_await finish(pending[i]));
  }
  if (at_once)
    for (auto& p : pending) results.push_back(co_await finish(p));
  co_return results;
}

Task<Status> Session::notify(std::string method, std::optional<Json> params) {
  Json message = envelope();
  message["method"] = std::move(method);
  if (params) message["params"] = std::move(*params);
  auto sent = co_await transport_->send(std::move(message));
  if (!sent) co_return fail(redaction_.diagnostics.redact(sent.error().text));
  co_return Status{};
}

Task<Outcome<Json>> Session::initialize(std::optional<std::chrono::milliseconds> timeout) {
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "quillora-tallisen"}, {"title", "Quillora Tallisen"}, {"version", "0.3.6"}};
  RequestOptions options;
  options.timeout = timeout;
  options.timeout_error = "Initialization timed out";
  QT_CO_TRY(Json result, co_await request("initialize", std::move(params), options));
  if (!result.is_object()) co_return fail(ErrorKind::invalid, "Invalid initialize result from server");
  if (auto v = result.find("protocolVersion"); v != result.end() && v->is_string())
    transport_->set_protocol_version(v->get<std::string>());
  if (auto sent = co_await notify("notifications/initialized", std::nullopt); !sent) co_return fail(sent.error());
  transport_->listen();
  co_return result;
}

void Session::abort() {
  {
    std::lock_guard l(mutex_);
    ending_ = true;
  }
  transport_->abort();
  on_closed(std::nullopt);
}

Task<void> Session::close() {
  {
    std::lock_guard l(mutex_);
    ending_ = true;
  }
  co_await transport_->close();
  on_closed(std::nullopt);
}

}  // namespace quillora::mcp
