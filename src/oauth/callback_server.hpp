#pragma once
// The loopback server that receives the one OAuth redirect of a Google sign-in: it binds the first
// free port of a fixed list on 127.0.0.1, serves on a thread of its own, takes the code out of a
// redirect that carries the sign-in's `state`, answers with a static result page and stops, at the
// latest when its time limit has passed.
//
// Any local program can connect to a loopback port, so no client may hold the server: every
// connection is served beside the others (one thread, non-blocking sockets), each request head must
// arrive whole within its own deadline, at most a fixed number of connections stay open (the
// oldest gives way to a new one), and stopping closes the port and every open connection at once.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/locked.hpp"
#include "runtime/result.hpp"

namespace quillora::oauth {

inline constexpr std::array<int, 6> CALLBACK_PORTS = {8080, 8090, 8091, 8092, 3000, 3001};
inline constexpr std::chrono::seconds CALLBACK_TIMEOUT_SECS{600};
// A browser sends its whole request head at once; a client that has not within this time is let go.
inline constexpr std::chrono::seconds REQUEST_HEAD_TIME_LIMIT{5};
// Open connections at most; a new one beyond this closes the one that waited longest.
inline constexpr size_t MAX_OPEN_CONNECTIONS = 32;
// A longer request head is refused unread (the empty status-500 answer).
inline constexpr size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;

extern const std::string_view SUCCESS_PAGE_HTML;
extern const std::string_view ERROR_PAGE_HTML;

// What one server hands over: the received code (written once, never cleared) and whether the
// server has stopped. `retired` (under the code's lock) marks an attempt that a newer sign-in
// replaced: its watcher ends without copying anything.
struct CodeSlot {
  Locked<std::optional<std::string>> code;
  std::atomic<bool> stopped{false};
  bool retired = false;  // guarded by the lock of `code`
};

struct CallbackServerOptions {
  // Tried in order; 0 stands for a port the system picks (never in the shipped list).
  std::vector<int> ports{CALLBACK_PORTS.begin(), CALLBACK_PORTS.end()};
  std::chrono::milliseconds time_limit = CALLBACK_TIMEOUT_SECS;
  std::chrono::milliseconds head_time_limit = REQUEST_HEAD_TIME_LIMIT;
};

class ServerHandle;  // the bound server, shared with the server thread

struct CallbackServer {
  std::shared_ptr<ServerHandle> server;
  std::shared_ptr<CodeSlot> slot;
  int port = 0;
};

// Binds, starts the detached server thread and returns at once. Only a redirect whose "state"
// equals `expected_state` is taken; any other one gets the error page and is otherwise ignored.
Result<CallbackServer> start_callback_server(std::string expected_state, const CallbackServerOptions& options = {});

// Ends an attempt that a newer one replaces: its watcher copies nothing any more, and its server (if
// it still waits) closes its port and every open connection. Returns once the port is closed.
void retire_callback_server(const CallbackServer& server);

// Query pairs in order; pieces without "=" are skipped, text after a second "=" is dropped.
std::vector<std::pair<std::string_view, std::string_view>> parse_query_string(std::string_view query);

// "%" and two hex digits become that byte; anything else (also "+") stays as it is.
std::string percent_decode(std::string_view text);

// Copies the server's code into `auth_code` once it arrives, polling every 100 ms; ends after the
// copy, when the server has stopped without a code, or when the attempt was retired.
void watch_auth_code(std::shared_ptr<CodeSlot> slot, std::shared_ptr<Locked<std::optional<std::string>>> auth_code);

}  // namespace quillora::oauth
