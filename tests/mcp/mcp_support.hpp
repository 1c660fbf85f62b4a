#pragma once
// Helpers for the MCP tests: running a coroutine to its end, the test peers under tests/peers,
// HTTP peers on ephemeral loopback ports, and a look at the process table.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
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
inline std::string hostile_script() { return peers_dir() + "/mcp_hostile_server.mjs"; }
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
inline mcp::MCPServerConfig hostile_config(std::string name = "hostile", mcp::TextMap env = {}) {
  return node_config(std::move(name), {hostile_script()}, std::move(env));
}
inline mcp::MCPServerConfig http_config(std::string name, std::string url, mcp::TextMap headers = {}) {
  mcp::MCPServerConfig c;
  c.name = std::move(name);
  c.transport_type = mcp::TransportType::HttpStreamable;
  c.url = std::move(url);
  c.headers = std::move(headers);
  return c;
}

// The TCP port a process listens on (IPv4 or IPv6), or 0 while it listens on none yet.
inline int listening_port(pid_t pid) {
  std::set<std::string> inodes;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream f(proc + table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      auto colon = local.rfind(':');
      if (colon != std::string::npos) return std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  return 0;
}

// A node peer told to listen on an ephemeral loopback port (PORT=0); the port it got is read from
// the process's own sockets. Its output is drained so that a chatty peer never blocks on a full
// pipe. Ended with the object.
class HttpPeer {
 public:
  HttpPeer(std::vector<std::string> args, std::string path = "/mcp") : path_(std::move(path)) {
    process::Command c{node_runtime_dir() + "/bin/node", std::move(args), {{"PORT", "0"}}, peers_dir()};
    auto child = process::ChildProcess::spawn(c);
    if (!child) throw std::runtime_error("cannot start peer: " + child.error());
    child_ = std::move(*child);
    drain_ = std::thread([this, out = child_->take_stdout(), err = child_->take_stderr()] { drain(out, err); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((port_ = listening_port(child_->pid())) == 0) {
      if (std::chrono::steady_clock::now() > deadline || child_->exited()) {
        stop();
        throw std::runtime_error("peer did not listen");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~HttpPeer() { stop(); }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return child_->pid(); }

 private:
  void drain(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    char buf[8192];
    while (!stopping_ && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
      if (poll(fds, 2, 100) <= 0) continue;
      for (auto& f : fds)
        if (f.fd >= 0 && (f.revents & (POLLIN | POLLHUP | POLLERR)) && read(f.fd, buf, sizeof buf) <= 0 && errno != EAGAIN) {
          close(f.fd);
          f.fd = -1;
        }
    }
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);
  }
  void stop() {
    if (child_) child_->terminate(std::chrono::milliseconds(500));
    stopping_ = true;
    if (drain_.joinable()) drain_.join();
  }

  int port_ = 0;
  std::string path_;
  std::unique_ptr<process::ChildProcess> child_;
  std::atomic<bool> stopping_{false};
  std::thread drain_;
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

// The processes our children started: the servers under their watchers.
inline std::vector<int> live_grandchildren() {
  auto table = process_table();
  std::set<int> children;
  for (const auto& p : table)
    if (p.ppid == getpid()) children.insert(p.pid);
  std::vector<int> out;
  for (const auto& p : table)
    if (children.contains(p.ppid)) out.push_back(p.pid);
  return out;
}

// The live processes whose environment holds the assignment `entry` ("NAME=value").
inline std::vector<int> processes_with_env(const std::string& entry) {
  std::vector<int> out;
  for (const auto& p : process_table()) {
    std::ifstream f("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (size_t end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
      if (all.compare(at, end - at, entry) == 0) {
        out.push_back(p.pid);
        break;
      }
  }
  return out;
}

// This process's resident memory, sampled every few milliseconds while it lives: the highest
// value seen above the one at its start.
class RssSampler {
 public:
  RssSampler() : base_(rss()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~RssSampler() { finish(); }
  // The growth above the start, in bytes.
  size_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    peak_ = std::max(peak_.load(), rss());
    return peak_ > base_ ? peak_ - base_ : 0;
  }
  static size_t rss() {
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }

 private:
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls `done` until it holds or `bound` has passed; true when it held.
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  for (const auto& p : process_table())
    if (p.pgid == pgid) out.push_back(p.pid);
  return out;
}

}  // namespace quillora::testing
