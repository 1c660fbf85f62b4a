// The streamable-HTTP transport: one POST per message, answered with JSON or an event stream.
#include <thread>

#include "logging/log.hpp"
#include "mcp/transport.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/http_client.hpp"

namespace quillora::mcp {

namespace {

constexpr const char* T = kTransportTarget;

// Splits an event stream into events and hands over the data of each.
class EventStreamParser {
 public:
  explicit EventStreamParser(std::function<void(std::string_view event, std::string data)> on_event)
      : on_event_(std::move(on_event)) {}

  void feed(std::string_view chunk) {
    buffer_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      this->line(line);
    }
    buffer_.erase(0, start);
  }

 private:
  void line(std::string_view l) {
    if (l.empty()) {
      if (has_data_) on_event_(event_.empty() ? "message" : event_, std::move(data_));
      data_.clear();
      event_.clear();
      has_data_ = false;
      return;
    }
    if (l.front() == ':') return;  // a comment (keep-alive)
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon), value = colon == l.npos ? "" : l.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      event_ = std::string(value);
    }
  }

  std::function<void(std::string_view, std::string)> on_event_;
  std::string buffer_, data_, event_;
  bool has_data_ = false;
};

// A session id goes back into a header: only visible ASCII is taken.
bool is_visible_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

class HttpTransport : public Transport {
  struct Shared {
    std::mutex mutex;
    std::optional<std::string> session_id;
    std::string protocol_version;
    Callbacks callbacks;
    bool closed = false;
  };

 public:
  HttpTransport(std::string url, std::optional<std::string> authorization)
      : url_(std::move(url)), authorization_(std::move(authorization)), shared_(std::make_shared<Shared>()) {}

  ~HttpTransport() override { abort(); }

  void abort() override {
    std::optional<std::string> sid;
    {
      std::lock_guard l(shared_->mutex);
      if (shared_->closed) return;
      shared_->closed = true;
      sid = shared_->session_id;
      shared_->callbacks = {};
    }
    stop_.cancel();
    if (sid) {
      // Nobody waits for the session's end; it is bounded and runs on the HTTP thread.
      std::thread([req = delete_request()] { (void)http::send_blocking(req); }).detach();
    }
  }

  Task<Status> start(Callbacks callbacks) override {
    std::lock_guard l(shared_->mutex);
    shared_->callbacks = std::move(callbacks);
    co_return Status{};
  }

  void set_protocol_version(std::string version) override {
    std::lock_guard l(shared_->mutex);
    shared_->protocol_version = std::move(version);
  }

  Task<Status> send(Json message) override {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.follow_redirects = false;
    req.headers = base_headers();
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    req.body = dump_json(message);
    auto shared = shared_;
    auto deliver = [shared](Json m) {
      std::function<void(Json)> fn;
      {
        std::lock_guard l(shared->mutex);
        if (shared->closed) return;
        fn = shared->callbacks.on_message;
      }
      if (fn) fn(std::move(m));
    };
    // Event streams are read as they arrive; plain JSON answers are collected whole.
    auto parser = std::make_shared<EventStreamParser>([deliver](std::string_view event, std::string data) {
      if (event != "message" || data.empty()) return;
      if (auto m = parse_json(data)) deliver(std::move(*m));
    });
    auto json_body = std::make_shared<std::string>();
    req.on_chunk = [shared, parser, json_body](const http::Response& head, std::string_view chunk) {
      // The session id must be known before an answer is handed on: the next message carries it.
      if (auto sid = head.header("mcp-session-id"); sid && is_visible_ascii(*sid)) {
        std::lock_guard l(shared->mutex);
        shared->session_id = *sid;
      }
      if (head.status >= 200 && head.status < 300 && head.header("content-type").value_or("").starts_with("text/event-stream"))
        parser->feed(chunk);
      else if (json_body->size() < (64u << 20))
        json_body->append(chunk);
      return true;
    };
    auto resp = co_await http::send(std::move(req), stop_);
    if (!resp) co_return fail(resp.error());
    if (auto sid = resp->header("mcp-session-id"); sid && is_visible_ascii(*sid)) {
      std::lock_guard l(shared_->mutex);
      shared_->session_id = *sid;
    }
    if (resp->status == 404 && has_session()) co_return fail("Session not found (HTTP 404)");
    if (resp->status < 200 || resp->status >= 300) {
      std::string body = lossy_utf8(json_body->substr(0, 500));
      co_return fail(fmt::format("HTTP {} {}{}{}", resp->status, resp->reason, body.empty() ? "" : ": ", body));
    }
    if (resp->header("content-type").value_or("").starts_with("application/json") && !json_body->empty()) {
      auto parsed = parse_json(*json_body);
      if (!parsed) co_return fail("Invalid JSON from server: " + parsed.error());
      if (parsed->is_array())
        for (auto& m : *parsed) deliver(std::move(m));
      else
        deliver(std::move(*parsed));
    }
    co_return Status{};
  }

  Task<void> close() override {
    std::optional<std::string> sid;
    std::function<void()> on_close;
    {
      std::lock_guard l(shared_->mutex);
      if (shared_->closed) co_return;
      shared_->closed = true;
      sid = shared_->session_id;
      on_close = std::move(shared_->callbacks.on_close);
      shared_->callbacks = {};
    }
    stop_.cancel();
    if (sid) {
      auto r = co_await http::send(delete_request());
      if (!r) LOG_DEBUG(T, "Ending the HTTP session failed: {}", r.error());
    }
    if (on_close) on_close();
  }

  bool answers_within_send() const override { return true; }

 private:
  http::Request delete_request() {
    http::Request req;
    req.method = "DELETE";
    req.url = url_;
    req.follow_redirects = false;
    req.headers = base_headers();
    req.timeout = std::chrono::seconds(5);
    req.connect_timeout = std::chrono::seconds(5);
    return req;
  }

  bool has_session() {
    std::lock_guard l(shared_->mutex);
    return shared_->session_id.has_value();
  }

  std::vector<std::pair<std::string, std::string>> base_headers() {
    std::vector<std::pair<std::string, std::string>> h;
    std::lock_guard l(shared_->mutex);
    if (authorization_) h.emplace_back("Authorization", *authorization_);
    if (shared_->session_id) h.emplace_back("mcp-session-id", *shared_->session_id);
    if (!shared_->protocol_version.empty()) h.emplace_back("mcp-protocol-version", shared_->protocol_version);
    return h;
  }

  std::string url_;
  std::optional<std::string> authorization_;
  std::shared_ptr<Shared> shared_;
  CancellationToken stop_;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(std::string url, std::optional<std::string> authorization) {
  return std::make_unique<HttpTransport>(std::move(url), std::move(authorization));
}

}  // namespace quillora::mcp
