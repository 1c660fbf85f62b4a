#pragma once
// A loopback HTTP/1.1 peer that answers the first request of every connection and keeps the
// connection open, then reads the next request that arrives on it and closes the connection
// without a word: what a server does when its keep-alive time runs out just as a request comes in.
// It keeps every request body it read, also those of the dropped requests, so a test sees how
// often the client sent each one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::testing {

class DroppingPeer {
 public:
  explicit DroppingPeer(std::string answer, std::string content_type = "application/json")
      : answer_(std::move(answer)), content_type_(std::move(content_type)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DroppingPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard l(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  DroppingPeer(const DroppingPeer&) = delete;
  DroppingPeer& operator=(const DroppingPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request body read, in arrival order.
  std::vector<std::string> bodies() {
    std::lock_guard l(mutex_);
    return bodies_;
  }
  size_t connections() {
    std::lock_guard l(mutex_);
    return connections_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard l(mutex_);
      ++connections_;
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request (head and Content-Length body) into `buffer`'s front; false at end of input.
  bool read_request(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
      auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        std::string head = buffer.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = head.find("content-length:"); at != std::string::npos)
          length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        if (buffer.size() >= head_end + 4 + length) {
          std::lock_guard l(mutex_);
          bodies_.push_back(buffer.substr(head_end + 4, length));
          buffer.erase(0, head_end + 4 + length);
          return true;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  void serve(int fd) {
    std::string buffer;
    if (read_request(fd, buffer)) {
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_ +
                          "\r\nContent-Length: " + std::to_string(answer_.size()) +
                          "\r\nConnection: keep-alive\r\n\r\n" + answer_;
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      // The next request on this connection is read and left unanswered.
      (void)read_request(fd, buffer);
    }
    std::lock_guard l(mutex_);
    std::erase(open_, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  std::string answer_;
  std::string content_type_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<std::string> bodies_;
  size_t connections_ = 0;
};

}  // namespace quillora::testing
