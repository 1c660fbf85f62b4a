#pragma once
// The loopback server that receives the one OAuth redirect of a Google sign-in: it binds the first
// free port of a fixed list on 127.0.0.1, serves on a thread of its own, takes the code out of a
// redirect that carries the sign-in's `state`, answers with a static result page and stops, at the
// latest when its time limit has passed.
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

extern const std::string_view SUCCESS_PAGE_HTML;
extern const std::string_view ERROR_PAGE_HTML;

// What one server hands over: the received code (written once, never cleared) and whether the
// server has stopped.
struct CodeSlot {
  Locked<std::optional<std::string>> code;
  std::atomic<bool> stopped{false};
};

struct CallbackServerOptions {
  // Tried in order; 0 stands for a port the system picks (never in the shipped list).
  std::vector<int> ports{CALLBACK_PORTS.begin(), CALLBACK_PORTS.end()};
  std::chrono::milliseconds time_limit = CALLBACK_TIMEOUT_SECS;
};

class ServerHandle;  // the bound HTTP server, shared with the server thread

struct CallbackServer {
  std::shared_ptr<ServerHandle> server;
  std::shared_ptr<CodeSlot> slot;
  int port = 0;
};

// Binds, starts the detached server thread and returns at once. Only a redirect whose "state"
// equals `expected_state` is taken; any other one gets the error page and is otherwise ignored.
Result<CallbackServer> start_callback_server(std::string expected_state, const CallbackServerOptions& options = {});

// Query pairs in order; pieces without "=" are skipped, text after a second "=" is dropped.
std::vector<std::pair<std::string_view, std::string_view>> parse_query_string(std::string_view query);

// "%" and two hex digits become that byte; anything else (also "+") stays as it is.
std::string percent_decode(std::string_view text);

// Copies the server's code into `auth_code` once it arrives, polling every 100 ms; ends after the
// copy, or when the server has stopped without a code.
void watch_auth_code(std::shared_ptr<CodeSlot> slot, std::shared_ptr<Locked<std::optional<std::string>>> auth_code);

}  // namespace quillora::oauth
