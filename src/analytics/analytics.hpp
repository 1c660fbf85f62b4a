#pragma once
// Fire-and-forget product analytics: each event is built and posted on a task of its own, on an
// executor of the sender's own, so that sending never costs its caller more than the hand-over.
// Events go over a kept connection to the service, not a connection (and TLS handshake) each.
#include <chrono>
#include <optional>
#include <string>

#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace quillora::analytics {

// Hands the event to a task of its own and returns at once; failures are only logged.
void send_analytics_event(std::string event_name, std::optional<Json> properties = std::nullopt);

// Waits at most `bound` for every event handed over so far to be posted (or to fail), so that an
// event of the last moments before the process ends is not dropped with it; false when some are
// still on their way at the bound.
bool wait_for_events(std::chrono::milliseconds bound);

// The parts of one event, exposed for tests.
Json system_props();
Json build_event(const std::string& event_name, std::optional<Json> properties);
const std::string& session_id();
// "de_DE.UTF-8" -> "de-DE"; "C", "POSIX" or nothing -> "en-US".
std::string locale_tag(std::string_view raw);
// "6.1.0-18-amd64" -> "6.1.0"; "unknown" when it has no three numbers.
std::string kernel_version(std::string_view release);
// Builds and posts one event, over the connection an earlier event left open when there is one;
// the request is bounded by 10 seconds.
Task<void> post_event(std::string event_name, std::optional<Json> properties);

}  // namespace quillora::analytics
