#include "oauth/callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "logging/utf8.hpp"
#include "runtime/json.hpp"

namespace quillora::oauth {

namespace {
constexpr const char* kTarget = "quillora_tallisen::oauth";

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
  ServerHandle() = default;
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  ~ServerHandle() {
    close_fd(listen_fd);
    close_fd(wake_fd);
  }

  // Asks the server thread to stop and waits until it has closed its sockets.
  void stop() {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    std::unique_lock l(mutex);
    cv.wait(l, [&] { return done || !running; });
  }

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd: written once to stop the thread
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;  // the server thread was started
  bool done = false;     // it has closed every socket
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

using Clock = std::chrono::steady_clock;

void log_timeout() {
  LOG_ERROR(kTarget, "❌ [OAUTH] Callback server timeout after 10 minutes");
  LOG_ERROR(kTarget, "   User did not complete OAuth flow in time");
}

std::string page_answer(std::string_view page) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     page.size()) +
         std::string(page);
}

// The answer of a request that is let go: an empty status-500 response.
const std::string kLetGo = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Connection {
  int fd = -1;
  std::string peer;
  Clock::time_point deadline;  // for the whole request head, then for the whole answer
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answering = false;
  bool last = false;  // the answer to the redirect: the server stops once it is sent
};

// What a request leads to: its answer, and whether the server stops after it.
struct RequestResult {
  std::string answer = kLetGo;
  bool stop = false;
};

class Server {
 public:
  Server(std::shared_ptr<ServerHandle> handle, std::shared_ptr<CodeSlot> slot, std::string expected_state, int port,
         Clock::time_point started, const CallbackServerOptions& options)
      : handle_(std::move(handle)),
        slot_(std::move(slot)),
        expected_state_(std::move(expected_state)),
        port_(port),
        started_(started),
        limit_(options.time_limit),
        head_limit_(options.head_time_limit) {}

  void run() {
    LOG_INFO(kTarget, "👂 [OAUTH] Listening for OAuth callback on 127.0.0.1:{}...", port_);
    serve();
    for (auto& c : connections_) ServerHandle::close_fd(c.fd);
    connections_.clear();
    LOG_INFO(kTarget, "🛑 [OAUTH] Callback server stopped");
    slot_->stopped = true;
    {
      std::lock_guard l(handle_->mutex);
      ServerHandle::close_fd(handle_->listen_fd);
      handle_->done = true;
    }
    handle_->cv.notify_all();
  }

 private:
  void serve() {
    const Clock::time_point end = started_ + limit_;
    for (;;) {
      auto now = Clock::now();
      if (now >= end && !finishing_) {
        log_timeout();
        return;
      }
      expire(now);
      if (finishing_ && connections_.empty()) return;

      std::vector<pollfd> fds;
      fds.push_back({handle_->wake_fd, POLLIN, 0});
      if (!finishing_) fds.push_back({handle_->listen_fd, POLLIN, 0});
      size_t first_connection = fds.size();
      Clock::time_point wake = finishing_ ? Clock::time_point::max() : end;
      for (const auto& c : connections_) {
        fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
        wake = std::min(wake, c.deadline);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
      if (n < 0 && errno != EINTR) return;  // the server can take no more requests
      if (n <= 0) continue;
      if (fds[0].revents) return;  // stopped from outside: a newer sign-in replaced this one
      // The poll entries follow the connections in order; nothing else changes the list meanwhile.
      auto it = connections_.begin();
      for (size_t i = first_connection; i < fds.size(); ++i) {
        bool keep = true;
        if (fds[i].revents) keep = fds[i].events & POLLOUT ? write_some(*it) : read_some(*it);
        if (keep) {
          ++it;
        } else {
          ServerHandle::close_fd(it->fd);
          it = connections_.erase(it);
        }
      }
      if (stop_after_sent_ && !finishing_) finish();
      if (finishing_) {
        if (connections_.empty()) return;
        continue;
      }
      if (fds[1].revents & (POLLERR | POLLNVAL)) return;  // the server can take no more requests
      if (fds[1].revents & POLLIN) accept_all();
    }
  }

  // Every connection that waits at the listening socket, each with its own deadline.
  void accept_all() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(handle_->listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (connections_.size() >= MAX_OPEN_CONNECTIONS) {
        // The one that waited longest gives way: a client cannot keep the redirect out by opening
        // connections, only make its own ones close sooner.
        ServerHandle::close_fd(connections_.front().fd);
        connections_.pop_front();
      }
      char ip[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      connections_.push_back({fd, fmt::format("{}:{}", ip, ntohs(peer.sin_port)), Clock::now() + head_limit_});
    }
  }

  // Reads what has come; answers once the head is whole. False: the connection is done.
  bool read_some(Connection& c) {
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r == 0) return false;  // the client went away before its head was whole
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.in.append(buf, static_cast<size_t>(r));
      size_t head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) head_end = c.in.find("\n\n");
      if (head_end != std::string::npos) {
        RequestResult o = handle_request(c);
        begin_answer(c, std::move(o.answer), o.stop);
        return write_some(c);
      }
      if (c.in.size() > MAX_REQUEST_HEAD_BYTES) {
        begin_answer(c, kLetGo, false);
        return write_some(c);
      }
    }
  }

  void begin_answer(Connection& c, std::string answer, bool last) {
    c.answering = true;
    c.out = std::move(answer);
    c.sent = 0;
    c.last = last;
    c.deadline = Clock::now() + head_limit_;  // the answer too must go out within a bound
    c.in.clear();
    c.in.shrink_to_fit();
    if (last) stop_after_sent_ = true;
  }

  // Sends what the socket takes. False once all is sent (or the client is gone).
  bool write_some(Connection& c) {
    while (c.sent < c.out.size()) {
      ssize_t w = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;  // a failed send is ignored
      c.sent += static_cast<size_t>(w);
    }
    ::shutdown(c.fd, SHUT_WR);
    return false;
  }

  // The redirect was answered: no more connections, and every other open one closes now.
  void finish() {
    finishing_ = true;
    {
      std::lock_guard l(handle_->mutex);
      ServerHandle::close_fd(handle_->listen_fd);
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->last) {
        ++it;
      } else {
        ServerHandle::close_fd(it->fd);
        it = connections_.erase(it);
      }
    }
  }

  // Lets go of every connection whose head (or answer) did not go through in time.
  void expire(Clock::time_point now) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (now >= it->deadline) {
        ServerHandle::close_fd(it->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (stop_after_sent_ && !finishing_) finish();
  }

  // One request: the redirect with a code or an error, or anything else (let go: empty 500).
  RequestResult handle_request(const Connection& c) {
    if (Clock::now() - started_ > limit_) {
      log_timeout();
      return {kLetGo, true};
    }
    std::string_view head = c.in;
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "METHOD target HTTP/1.x"; anything else is not examined.
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.") ||
        line.find(' ', sp2 + 1) != std::string_view::npos)
      return {};
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    LOG_INFO(kTarget, "🔗 [OAUTH] Callback request received");
    LOG_INFO(kTarget, "   📨 From: {}", c.peer);
    LOG_INFO(kTarget, "   🛣️ Path: {}", target.substr(0, target.find('?')));
    if (!target.starts_with("/")) return {};
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
      query = target.substr(q + 1);
      query = query.substr(0, query.find('?'));
    }
    auto pairs = parse_query_string(query);
    LOG_DEBUG(kTarget, "📋 [OAUTH] Parsed {} query parameters", pairs.size());
    auto code = first_value(pairs, "code");
    auto error = first_value(pairs, "error");
    if (!code && !error) return {};

    auto state = first_value(pairs, "state");
    if (!state || decoded_or_raw(*state) != expected_state_) {
      LOG_WARN(kTarget, "⚠️ [OAUTH] Callback without the sign-in's state ignored");
      return {page_answer(ERROR_PAGE_HTML), false};
    }
    if (code) {
      std::string value = decoded_or_raw(*code);
      LOG_INFO(kTarget, "✅ [OAUTH] Authorization code received successfully");
      LOG_INFO(kTarget, "   📏 Code length: {} characters", value.size());
      slot_->code.set(std::move(value));
      LOG_INFO(kTarget, "📤 [OAUTH] Success page sent to browser");
      LOG_INFO(kTarget, "🔚 [OAUTH] Callback server shutting down (success)");
      return {page_answer(SUCCESS_PAGE_HTML), true};
    }
    auto description = first_value(pairs, "error_description");
    LOG_ERROR(kTarget, "❌ [OAUTH] OAuth error received from provider");
    LOG_ERROR(kTarget, "   Error: {}", *error);
    LOG_ERROR(kTarget, "   Description: {}", description ? decoded_or_raw(*description) : "No description provided");
    LOG_INFO(kTarget, "📤 [OAUTH] Error page sent to browser");
    LOG_INFO(kTarget, "🔚 [OAUTH] Callback server shutting down (error)");
    return {page_answer(ERROR_PAGE_HTML), true};
  }

  std::shared_ptr<ServerHandle> handle_;
  std::shared_ptr<CodeSlot> slot_;
  std::string expected_state_;
  int port_;
  Clock::time_point started_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds head_limit_;
  std::list<Connection> connections_;
  bool stop_after_sent_ = false;  // the redirect is being answered
  bool finishing_ = false;        // the port is closed; only that answer is still going out
};

// A listening socket on 127.0.0.1:port (0: one the system picks): the bound port, or the error.
Result<int> bind_loopback(int port, int& fd_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  // Address reuse only for ports whose old connections linger; never a port shared with another
  // listener (SO_REUSEPORT would let a second sign-in, or any other program of the same user,
  // listen on the port this one waits on and take its redirect).
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return fail(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  fd_out = fd;
  return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace

Result<CallbackServer> start_callback_server(std::string expected_state, const CallbackServerOptions& options) {
  LOG_INFO(kTarget, "🌐 [OAUTH] Attempting to start callback server...");
  auto handle = std::make_shared<ServerHandle>();
  int bound = 0;
  std::string last_error = "no port to try";
  for (int port : options.ports) {
    auto got = bind_loopback(port, handle->listen_fd);
    if (got) {
      LOG_INFO(kTarget, "✅ [OAUTH] Callback server started successfully");
      LOG_INFO(kTarget, "   📍 Bound to: 127.0.0.1:{}", *got);
      LOG_INFO(kTarget, "   🔓 Port: {}", *got);
      bound = *got;
      break;
    }
    last_error = got.error();
    LOG_DEBUG(kTarget, "⚠️ [OAUTH] Port {} unavailable: {}", port, last_error);
  }
  if (!bound) {
    LOG_ERROR(kTarget, "❌ [OAUTH] Failed to bind to any port");
    LOG_ERROR(kTarget, "   Tried ports: [{}]", fmt::join(options.ports, ", "));
    return fail("Failed to start callback server on any port: Some(" + last_error + ")");
  }
  handle->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (handle->wake_fd < 0) return fail(fmt::format("Failed to start callback server: {}", std::strerror(errno)));

  auto slot = std::make_shared<CodeSlot>();
  auto started = Clock::now();
  LOG_INFO(kTarget, "⏱️ [OAUTH] Server will timeout after 10 minutes");
  handle->running = true;
  auto server = std::make_shared<Server>(handle, slot, std::move(expected_state), bound, started, options);
  std::thread([server] { server->run(); }).detach();
  return CallbackServer{handle, slot, bound};
}

void retire_callback_server(const CallbackServer& s) {
  if (s.slot) {
    auto code = s.slot->code.lock();
    s.slot->retired = true;
  }
  if (s.server) s.server->stop();
}

void watch_auth_code(std::shared_ptr<CodeSlot> slot, std::shared_ptr<Locked<std::optional<std::string>>> auth_code) {
  for (;;) {
    bool stopped = slot->stopped.load();
    {
      auto code = slot->code.lock();
      if (slot->retired) return;  // a newer sign-in replaced this attempt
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
