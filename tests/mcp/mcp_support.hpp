#pragma once
// Helpers for the MCP tests: running a coroutine to its end, the test peers under tests/peers,
// HTTP peers on free loopback ports, and a look at the process table.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "mcp/types.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace quillora::testing {

// Runs a task on the process-wide runtime and waits for its value.
template <typename T>
T run_task(Task<T> task) {
  std::promise<T> done;
  asio::co_spawn(Runtime::global().io(), std::move(task), [&done](std::exception_ptr e, T v) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(v));
  });
  return done.get_future().get();
}
inline void run_task(Task<void> task) {
  std::promise<void> done;
  asio::co_spawn(Runtime::global().io(), std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  done.get_future().get();
}

inline std::string peers_dir() { return std::string(QT_SOURCE_DIR) + "/tests/peers"; }
inline std::string fixture_script() { return peers_dir() + "/mcp_fixture_server.mjs"; }
inline std::string peer_package_main(const std::string& package) {
  return peers_dir() + "/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
}
inline std::string node_runtime_dir() { return std::string(QT_BINARY_DIR) + "/resources/nodejs-linux"; }

// Points the launch builder at the runtime made by the build.
inline void use_built_node_runtime() { setenv("QUILLORA_NODE_RUNTIME_DIR", node_runtime_dir().c_str(), 1); }

// A stdio configuration that runs a script through the shipped node.
inline mcp::MCPServerConfig node_config(std::string name, std::vector<std::string> args, mcp::TextMap env = {}) {
  mcp::MCPServerConfig c;
  c.name = std::move(name);
  c.transport_type = mcp::TransportType::Stdio;
  c.command = "node";
  c.args = std::move(args);
  c.env = std::move(env);
  return c;
}
inline mcp::MCPServerConfig fixture_config(std::string name = "fixture", mcp::TextMap env = {}) {
  return node_config(std::move(name), {fixture_script()}, std::move(env));
}
inline mcp::MCPServerConfig http_config(std::string name, std::string url, mcp::TextMap headers = {}) {
  mcp::MCPServerConfig c;
  c.name = std::move(name);
  c.transport_type = mcp::TransportType::HttpStreamable;
  c.url = std::move(url);
  c.headers = std::move(headers);
  return c;
}

inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline bool port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A node peer listening on a free loopback port (its PORT), ended with the object.
class HttpPeer {
 public:
  HttpPeer(std::vector<std::string> args, std::string path = "/mcp") : port_(free_port()), path_(std::move(path)) {
    process::Command c{node_runtime_dir() + "/bin/node", std::move(args), {{"PORT", std::to_string(port_)}}, peers_dir()};
    auto child = process::ChildProcess::spawn(c);
    if (!child) throw std::runtime_error("cannot start peer: " + child.error());
    child_ = std::move(*child);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!port_open(port_)) {
      if (std::chrono::steady_clock::now() > deadline || child_->exited()) throw std::runtime_error("peer did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }

 private:
  int port_;
  std::string path_;
  std::unique_ptr<process::ChildProcess> child_;
};

struct ProcessEntry {
  int pid, ppid, pgid;
};

// The live (not zombie) processes of the system.
inline std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state = 'Z';
    int ppid = 0, pgid = 0;
    rest >> state >> ppid >> pgid;
    if (state != 'Z') out.push_back({pid, ppid, pgid});
  }
  closedir(d);
  return out;
}

inline std::vector<int> live_children() {
  std::vector<int> out;
  for (const auto& p : process_table())
    if (p.ppid == getpid()) out.push_back(p.pid);
  return out;
}

inline std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  for (const auto& p : process_table())
    if (p.pgid == pgid) out.push_back(p.pid);
  return out;
}

}  // namespace quillora::testing
