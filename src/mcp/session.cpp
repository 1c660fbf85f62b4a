#include "mcp/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace quillora::mcp {

namespace {
constexpr const char* T = "quillora_tallisen::mcp::client";

Json envelope() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  return m;
}
}  // namespace

// One request waiting for its answer; completed exactly once (answer, error, time-out, close).
struct Session::Pending : std::enable_shared_from_this<Session::Pending> {
  explicit Pending(const asio::strand<asio::any_io_executor>& s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched on `strand` only
  std::mutex mutex;
  std::optional<Result<Json>> result;
  std::move_only_function<void()> waiter;
  bool timed = false;  // set before the request is sent; only then is there a timer to stop

  bool set(Result<Json> r) {
    std::move_only_function<void()> w;
    {
      std::lock_guard l(mutex);
      if (result) return false;
      result = std::move(r);
      w = std::move(waiter);
    }
    if (timed) asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    if (w) w();
    return true;
  }

  Task<Result<Json>> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(mutex);
          auto resume = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
          if (result) {
            l.unlock();
            resume();
            return;
          }
          waiter = std::move(resume);
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
};

std::shared_ptr<Session> Session::create(asio::any_io_executor ex, std::unique_ptr<Transport> transport) {
  return std::shared_ptr<Session>(new Session(std::move(ex), std::move(transport)));
}

Session::Session(asio::any_io_executor ex, std::unique_ptr<Transport> transport)
    : ex_(std::move(ex)), transport_(std::move(transport)) {}

Session::~Session() {
  if (transport_) transport_->abort();
}

Task<Status> Session::start() {
  std::weak_ptr<Session> weak = weak_from_this();
  Transport::Callbacks cb;
  cb.on_message = [weak](Json m) {
    if (auto s = weak.lock()) s->on_message(std::move(m));
  };
  cb.on_error = [](std::string e) { LOG_DEBUG(T, "Transport error: {}", e); };
  cb.on_close = [weak] {
    if (auto s = weak.lock()) s->on_closed();
  };
  co_return co_await transport_->start(std::move(cb));
}

bool Session::is_closed() const {
  std::lock_guard l(mutex_);
  return closed_;
}

void Session::complete(int64_t id, Result<Json> result) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard l(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
  }
  p->set(std::move(result));
}

void Session::on_closed() {
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard l(mutex_);
    closed_ = true;
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) p->set(fail("Connection closed"));
}

void Session::on_message(Json message) {
  if (!message.is_object()) return;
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
          LOG_DEBUG(T, "Sending a message failed: {}", r.error());
      },
      asio::detached);
}

Task<Result<Json>> Session::request(std::string method, std::optional<Json> params, RequestOptions options) {
  std::shared_ptr<Pending> p;
  int64_t id = 0;
  {
    std::lock_guard l(mutex_);
    if (closed_) co_return fail("Connection closed");
    id = next_id_++;
    p = std::make_shared<Pending>(asio::make_strand(ex_));
    pending_.emplace(id, p);
  }
  std::weak_ptr<Session> weak = weak_from_this();
  if (options.timeout) {
    p->timed = true;
    asio::post(p->strand, [p, weak, id, after = *options.timeout, text = options.timeout_error, method]() {
      {
        std::lock_guard l(p->mutex);
        if (p->result) return;
      }
      p->timer.expires_after(after);
      p->timer.async_wait([p, weak, id, text, method](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        LOG_DEBUG(T, "Request {} ({}) timed out; cancelling it", id, method);
        self->complete(id, fail(text));
        Json note = envelope();
        note["method"] = "notifications/cancelled";
        note["params"] = Json{{"requestId", id}, {"reason", text}};
        self->send_detached(std::move(note));
      });
    });
  }
  size_t cancel_id = 0;
  if (options.cancel)
    cancel_id = options.cancel->on_cancel([weak, id] {
      if (auto self = weak.lock()) self->complete(id, fail("Request cancelled"));
    });

  Json message = envelope();
  message["id"] = id;
  message["method"] = method;
  if (params) message["params"] = std::move(*params);
  if (transport_->answers_within_send()) {
    // The answer comes back on the send itself: run it beside the wait so that a time-out still ends the wait.
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), message = std::move(message), id]() mutable -> Task<void> {
          auto r = co_await self->transport_->send(std::move(message));
          self->complete(id, r ? Result<Json>(fail("Server ended the response without an answer")) : fail(r.error()));
        },
        asio::detached);
  } else if (auto r = co_await transport_->send(std::move(message)); !r) {
    complete(id, fail(r.error()));
  }
  auto result = co_await p->wait();
  if (options.cancel) options.cancel->remove(cancel_id);
  co_return result;
}

Task<Status> Session::notify(std::string method, std::optional<Json> params) {
  Json message = envelope();
  message["method"] = std::move(method);
  if (params) message["params"] = std::move(*params);
  co_return co_await transport_->send(std::move(message));
}

Task<Result<Json>> Session::initialize(std::optional<std::chrono::milliseconds> timeout) {
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "quillora-tallisen"}, {"title", "Quillora Tallisen"}, {"version", "0.3.6"}};
  RequestOptions options;
  options.timeout = timeout;
  options.timeout_error = "Initialization timed out";
  auto result = co_await request("initialize", std::move(params), options);
  if (!result) co_return result;
  if (!result->is_object()) co_return fail("Invalid initialize result from server");
  if (auto v = result->find("protocolVersion"); v != result->end() && v->is_string())
    transport_->set_protocol_version(v->get<std::string>());
  if (auto sent = co_await notify("notifications/initialized", std::nullopt); !sent) co_return fail(sent.error());
  co_return result;
}

void Session::abort() {
  transport_->abort();
  on_closed();
}

Task<void> Session::close() {
  co_await transport_->close();
  on_closed();
}

}  // namespace quillora::mcp
