#pragma once
// A loopback HTTP server for tests (cpp-httplib) on a free port of 127.0.0.1.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace quillora::testing {

class MockServer {
 public:
  MockServer() { server_.set_keep_alive_max_count(1); }
  ~MockServer() { stop(); }
  httplib::Server& server() { return server_; }
  // Starts listening; returns the base URL "http://127.0.0.1:<port>".
  std::string start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return url();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quillora::testing
