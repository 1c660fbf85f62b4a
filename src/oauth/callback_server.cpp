#include "oauth/callback_server.hpp"

#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "logging/log.hpp"
#include "runtime/json.hpp"

namespace quillora::oauth {

namespace {
constexpr const char* kTarget = "quillora_tallisen::oauth";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value, or the raw one when the decoded bytes are not UTF-8.
std::string decoded_or_raw(std::string_view raw) {
  std::string d = percent_decode(raw);
  return is_valid_utf8(d) ? d : std::string(raw);
}

std::optional<std::string_view> first_value(const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                                            std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}
}  // namespace

class ServerHandle {
 public:
  httplib::Server http;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool listener_done = false;

  void finish() {
    std::lock_guard l(mutex);
    finished = true;
    cv.notify_all();
  }
};

std::vector<std::pair<std::string_view, std::string_view>> parse_query_string(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      out.emplace_back(piece.substr(0, eq), value.substr(0, value.find('=')));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

struct Context {
  std::shared_ptr<ServerHandle> server;
  std::shared_ptr<CodeSlot> slot;
  std::string expected_state;
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds limit;
};

void log_timeout() {
  LOG_ERROR(kTarget, "❌ [OAUTH] Callback server timeout after 10 minutes");
  LOG_ERROR(kTarget, "   User did not complete OAuth flow in time");
}

void send_page(httplib::Response& res, std::string_view page) {
  res.status = 200;
  res.set_content(std::string(page), "text/html");
}

// One request: the redirect with a code or an error, or anything else (left unanswered: empty 500).
void handle(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  res.status = 500;
  if (std::chrono::steady_clock::now() - ctx.started > ctx.limit) {
    log_timeout();
    ctx.server->finish();
    return;
  }
  std::string_view target = req.target;
  LOG_INFO(kTarget, "🔗 [OAUTH] Callback request received");
  LOG_INFO(kTarget, "   📨 From: {}", req.remote_addr);
  LOG_INFO(kTarget, "   🛣️ Path: {}", target.substr(0, target.find('?')));
  if (!target.starts_with("/")) return;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    query = query.substr(0, query.find('?'));
  }
  auto pairs = parse_query_string(query);
  LOG_DEBUG(kTarget, "📋 [OAUTH] Parsed {} query parameters", pairs.size());
  auto code = first_value(pairs, "code");
  auto error = first_value(pairs, "error");
  if (!code && !error) return;

  auto state = first_value(pairs, "state");
  if (!state || decoded_or_raw(*state) != ctx.expected_state) {
    LOG_WARN(kTarget, "⚠️ [OAUTH] Callback without the sign-in's state ignored");
    send_page(res, ERROR_PAGE_HTML);
    return;
  }
  if (code) {
    std::string value = decoded_or_raw(*code);
    LOG_INFO(kTarget, "✅ [OAUTH] Authorization code received successfully");
    LOG_INFO(kTarget, "   📏 Code length: {} characters", value.size());
    ctx.slot->code.set(std::move(value));
    send_page(res, SUCCESS_PAGE_HTML);
    LOG_INFO(kTarget, "📤 [OAUTH] Success page sent to browser");
    LOG_INFO(kTarget, "🔚 [OAUTH] Callback server shutting down (success)");
  } else {
    auto description = first_value(pairs, "error_description");
    LOG_ERROR(kTarget, "❌ [OAUTH] OAuth error received from provider");
    LOG_ERROR(kTarget, "   Error: {}", *error);
    LOG_ERROR(kTarget, "   Description: {}", description ? decoded_or_raw(*description) : "No description provided");
    send_page(res, ERROR_PAGE_HTML);
    LOG_INFO(kTarget, "📤 [OAUTH] Error page sent to browser");
    LOG_INFO(kTarget, "🔚 [OAUTH] Callback server shutting down (error)");
  }
  ctx.server->finish();
}

void run_callback_server(std::shared_ptr<ServerHandle> server, std::shared_ptr<CodeSlot> slot, int port,
                         std::chrono::steady_clock::time_point started, std::chrono::milliseconds limit) {
  LOG_INFO(kTarget, "👂 [OAUTH] Listening for OAuth callback on 127.0.0.1:{}...", port);
  std::thread listener([server] {
    server->http.listen_after_bind();
    std::lock_guard l(server->mutex);
    server->finished = true;  // no more requests can come
    server->listener_done = true;
    server->cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock l(server->mutex);
    finished = server->cv.wait_until(l, started + limit, [&] { return server->finished; });
  }
  if (!finished) log_timeout();
  // A stop that comes before the listener has started listening is lost: repeat it until the
  // listener has returned.
  for (;;) {
    server->http.stop();
    std::unique_lock l(server->mutex);
    if (server->cv.wait_for(l, std::chrono::milliseconds(20), [&] { return server->listener_done; })) break;
  }
  listener.join();
  LOG_INFO(kTarget, "🛑 [OAUTH] Callback server stopped");
  slot->stopped = true;
}

}  // namespace

Result<CallbackServer> start_callback_server(std::string expected_state, const CallbackServerOptions& options) {
  LOG_INFO(kTarget, "🌐 [OAUTH] Attempting to start callback server...");
  auto server = std::make_shared<ServerHandle>();
  server->http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server->http.set_keep_alive_max_count(1);
  server->http.set_read_timeout(5, 0);
  // Address reuse only for ports whose old connections linger; never a port shared with another
  // listener (the library's default SO_REUSEPORT would let a second sign-in, or any other program
  // of the same user, listen on the port this one waits on and take its redirect).
  server->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = 0;
  std::string last_error;
  for (int port : options.ports) {
    errno = 0;
    int got = port == 0 ? server->http.bind_to_any_port("127.0.0.1")
                        : (server->http.bind_to_port("127.0.0.1", port) ? port : -1);
    if (got > 0) {
      LOG_INFO(kTarget, "✅ [OAUTH] Callback server started successfully");
      LOG_INFO(kTarget, "   📍 Bound to: 127.0.0.1:{}", got);
      LOG_INFO(kTarget, "   🔓 Port: {}", got);
      bound = got;
      break;
    }
    int err = errno;
    last_error = err ? fmt::format("{} (os error {})", std::strerror(err), err) : std::string("bind failed");
    LOG_DEBUG(kTarget, "⚠️ [OAUTH] Port {} unavailable: {}", port, last_error);
  }
  if (!bound) {
    LOG_ERROR(kTarget, "❌ [OAUTH] Failed to bind to any port");
    LOG_ERROR(kTarget, "   Tried ports: [{}]", fmt::join(options.ports, ", "));
    return fail("Failed to start callback server on any port: Some(" + last_error + ")");
  }

  auto slot = std::make_shared<CodeSlot>();
  auto started = std::chrono::steady_clock::now();
  auto ctx = std::make_shared<Context>(Context{nullptr, slot, std::move(expected_state), started, options.time_limit});
  // The handler holds the server weakly: the server must not own itself through its own handler.
  std::weak_ptr<ServerHandle> weak = server;
  server->http.set_pre_routing_handler([ctx, weak](const httplib::Request& req, httplib::Response& res) {
    if (auto s = weak.lock()) {
      Context local = *ctx;
      local.server = s;
      handle(local, req, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A request the HTTP library refuses to read (a target with a second "?", a malformed request
  // line) is let go like any request that is not the redirect: the empty status-500 answer.
  server->http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.body.clear();
        return httplib::Server::HandlerResponse::Handled;
      }));
  LOG_INFO(kTarget, "⏱️ [OAUTH] Server will timeout after 10 minutes");
  std::thread(run_callback_server, server, slot, bound, started, options.time_limit).detach();
  return CallbackServer{server, slot, bound};
}

void watch_auth_code(std::shared_ptr<CodeSlot> slot, std::shared_ptr<Locked<std::optional<std::string>>> auth_code) {
  for (;;) {
    bool stopped = slot->stopped.load();
    {
      auto code = slot->code.lock();
      if (*code) {
        auth_code->set(**code);
        return;
      }
    }
    if (stopped) return;  // the server ended without a code
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quillora::oauth
