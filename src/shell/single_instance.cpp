#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "logging/log.hpp"
#include "runtime/paths.hpp"

namespace quillora::shell {

namespace {
constexpr const char* kInstanceTarget = "quillora_tallisen::shell::single_instance";
// The whole exchange with one peer is bounded by this time, however it trickles its bytes.
constexpr int kIoTimeoutMs = 3000;
constexpr size_t kMaxPeers = 32;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  if (s.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Waits until `fd` is readable or writable; false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0 && !(p.revents & POLLNVAL);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer stops sending, within kIoTimeoutMs in all; fails beyond `cap` bytes.
Result<std::string> read_capped(int fd, size_t cap) {
  std::string out;
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left.count())))
      return fail("single-instance message: read timed out");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text("single-instance message: read failed"));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > cap) return fail("single-instance message: larger than the limit");
    out.append(buf, static_cast<size_t>(n));
  }
}
}  // namespace

std::string encode_instance_message(const InstanceMessage& m) {
  Json j = Json::object();
  j["args"] = m.args;
  j["cwd"] = m.cwd;
  return dump_json(j);
}

Result<InstanceMessage> decode_instance_message(std::string_view text) {
  QT_TRY(Json j, parse_json(text));
  if (!j.is_object()) return fail("single-instance message: not an object");
  InstanceMessage m;
  auto args = j.find("args");
  if (args == j.end() || !args->is_array()) return fail("single-instance message: missing args");
  for (const auto& a : *args) {
    if (!a.is_string()) return fail("single-instance message: an argument is not text");
    m.args.push_back(a.get<std::string>());
  }
  if (auto cwd = j.find("cwd"); cwd != j.end() && cwd->is_string()) m.cwd = cwd->get<std::string>();
  return m;
}

namespace {
// Creates `dir` 0700 when missing and accepts it only as a folder of this user that nobody else
// may write to (tightened to 0700 otherwise).
Status own_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_text("single-instance folder: cannot restrict"));
    return {};
  }
  if (errno != EEXIST) return fail(errno_text(("single-instance folder " + dir.string()).c_str()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text("single-instance folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return fail("single-instance folder " + dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(errno_text("single-instance folder: cannot restrict"));
  return {};
}
}  // namespace

Result<std::filesystem::path> single_instance_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && *rt == '/') {
    auto dir = std::filesystem::path(rt) / paths::app_identifier;
    QT_TRY_VOID(own_private_folder(dir));
    return dir;
  }
  // No runtime folder: a private folder in the user's own cache folder, never a shared one such
  // as /tmp where another user could take the name first.
  QT_TRY(auto cache, paths::cache_dir());
  if (auto made = paths::ensure_private_dir(cache); !made) return fail("single-instance folder: " + made.error());
  QT_TRY_VOID(own_private_folder(cache));
  auto dir = cache / "instance";
  QT_TRY_VOID(own_private_folder(dir));
  return dir;
}

Status send_to_running_instance(const std::filesystem::path& socket_path, const InstanceMessage& message) {
  QT_TRY(auto addr, socket_address(socket_path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("single-instance socket"));
  auto close_fd = [&] { ::close(fd); };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = errno_text("connecting to the running instance");
    close_fd();
    return fail(e);
  }
  if (!peer_is_same_user(fd)) {
    close_fd();
    return fail("the running instance belongs to another user");
  }
  std::string text = encode_instance_message(message);
  if (text.size() > single_instance_max_message) {
    close_fd();
    return fail("single-instance message: larger than the limit");
  }
  if (!write_all(fd, text)) {
    close_fd();
    return fail("single-instance message: sending failed");
  }
  ::shutdown(fd, SHUT_WR);
  auto ack = read_capped(fd, 64);
  close_fd();
  if (!ack) return fail(ack.error());
  if (*ack != "ok") return fail("the running instance refused the message");
  return {};
}

SingleInstance::~SingleInstance() { release(); }

Result<SingleInstance::Role> SingleInstance::acquire(const std::filesystem::path& dir, const InstanceMessage& message,
                                                     Handler on_message) {
  auto lock_path = dir / "instance.lock";
  socket_path_ = dir / "instance.sock";
  int lfd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd < 0) return fail(errno_text("single-instance lock"));
  // A starting first instance holds the lock before it listens; a second launch retries a moment.
  for (int attempt = 0;; ++attempt) {
    if (::flock(lfd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) {
      auto e = errno_text("single-instance lock");
      ::close(lfd);
      return fail(e);
    }
    auto sent = send_to_running_instance(socket_path_, message);
    if (sent) {
      ::close(lfd);
      return Role::Secondary;
    }
    if (attempt >= 50) {
      ::close(lfd);
      return fail("cannot reach the running instance: " + sent.error());
    }
    ::usleep(100 * 1000);
  }
  lock_fd_ = lfd;
  ::unlink(socket_path_.c_str());  // left behind by an instance that ended without giving it up
  QT_TRY(auto addr, socket_address(socket_path_));
  int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sfd < 0) return fail(errno_text("single-instance socket"));
  mode_t old = ::umask(077);
  int b = ::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::listen(sfd, 8) != 0) {
    auto e = errno_text("single-instance listen");
    ::close(sfd);
    return fail(e);
  }
  listen_fd_ = sfd;
  handler_ = std::move(on_message);
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
  return Role::Primary;
}

namespace {
// One connection being read by the listener.
struct Peer {
  int fd = -1;
  std::string text;
  std::chrono::steady_clock::time_point deadline;
};

// Reads what the peer has sent so far without waiting. Nothing when more may follow; else the
// message text or why it was refused.
std::optional<Result<std::string>> read_available(Peer& peer) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0) return Result<std::string>(fail(errno_text("single-instance message: read failed")));
    if (n == 0) return Result<std::string>(std::move(peer.text));
    if (peer.text.size() + static_cast<size_t>(n) > single_instance_max_message)
      return Result<std::string>(fail("single-instance message: larger than the limit"));
    peer.text.append(buf, static_cast<size_t>(n));
  }
}

// Answers a peer without waiting on it: a peer that does not read its answer loses it.
void answer_and_close(int fd, std::string_view answer) {
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}
}  // namespace

void SingleInstance::serve() {
  // Every connection is read side by side, each within its own time bound, so a slow or silent
  // peer never holds up the launches behind it.
  std::vector<Peer> peers;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int wait_ms = 200;
    for (const auto& peer : peers) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(peer.deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
    }
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), wait_ms);
    if (stopping_) break;
    if (r < 0 && errno != EINTR) continue;
    std::vector<Peer> open;
    now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      std::optional<Result<std::string>> text;
      if (fds[i + 1].revents != 0) text = read_available(peer);
      if (!text && now >= peer.deadline) text = Result<std::string>(fail("single-instance message: read timed out"));
      if (!text) {
        open.push_back(std::move(peer));
        continue;
      }
      Result<InstanceMessage> msg = *text ? decode_instance_message(**text) : Result<InstanceMessage>(fail(text->error()));
      if (!msg) {
        LOG_WARN(kInstanceTarget, "Refused a single-instance message: {}", msg.error());
        answer_and_close(peer.fd, "refused");
        continue;
      }
      // A launch is taken only while the channel is held: one that arrives as it is given up gets
      // no answer, tries again and so reaches the program that holds the channel next.
      std::lock_guard taking(taking_);
      if (stopping_) {
        ::close(peer.fd);
        continue;
      }
      answer_and_close(peer.fd, "ok");
      if (handler_) handler_(std::move(*msg));
    }
    peers = std::move(open);
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (!peer_is_same_user(fd)) {
      LOG_WARN(kInstanceTarget, "Refused a single-instance peer of another user");
      ::close(fd);
      continue;
    }
    if (peers.size() >= kMaxPeers) {
      LOG_WARN(kInstanceTarget, "Refused a single-instance peer: too many connections at once");
      answer_and_close(fd, "refused");
      continue;
    }
    peers.push_back({fd, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs)});
  }
  for (auto& peer : peers) ::close(peer.fd);
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    {
      std::lock_guard taking(taking_);
      stopping_ = true;
    }
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // drops the lock
    lock_fd_ = -1;
  }
}

}  // namespace quillora::shell
