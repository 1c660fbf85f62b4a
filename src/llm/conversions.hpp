#pragma once
// What the three provider clients share: guarded reads of answer JSON, log previews, the assistant
// turn, the request exchange raced against the cancel signal, and keeping keys out of error texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/cancel_signal.hpp"
#include "models/chat_types.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json.hpp"

namespace quillora::llm {

inline constexpr const char* kCancelledByUser = "API call cancelled by user";
inline constexpr const char* kUnexpectedCancel = "Unexpected cancellation signal";

// The member `key` of an object, or null when `j` is no object or lacks it.
const Json* member(const Json& j, std::string_view key);
// The member when it is a JSON string.
std::optional<std::string_view> string_member(const Json& j, std::string_view key);

// An object's keys in ascending order (the order every object is written in).
std::vector<std::string> sorted_keys(const Json& object);

// The first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);

// The whole text when it has at most `max_chars` characters, else its first `max_chars`
// characters followed by "..."; never cut inside a character.
std::string preview(std::string_view text, size_t max_chars = 50);

// Seconds since `start` with one decimal ("2.0").
std::string seconds_since(std::chrono::steady_clock::time_point start);

// The assistant turn's blocks: a "text" block when the text is not empty, then one "tool_use"
// block per call.
std::vector<Json> assistant_blocks(const std::string& text, const std::vector<models::ToolCall>& calls);

// The error text of a lost race: "API call cancelled by user" when the flag reads true.
std::string cancel_text(const CancelReceiver& cancel);

// A request body in its wire form: every object's keys in ascending order.
std::string body_text(const Json& body);

// Removes the request address and the key from an error text of the HTTP client.
std::string without_secrets(std::string text, std::string_view url, std::string_view key);

// How much of the exchange the cancel signal may end.
enum class CancelScope {
  UntilHead,      // the wait for the response head; the body is then read to its end
  WholeExchange,  // also reading the body
};

// One HTTP exchange raced against the cancel signal. `cancelled` is set when the signal won; the
// transfer is then abandoned and `response` holds nothing useful.
struct Exchange {
  Result<http::Response> response;
  bool cancelled = false;
  long head_status = 0;  // the status of the response head, 0 when none arrived
};
Task<Exchange> exchange(http::Request request, CancelReceiver cancel, CancelScope scope);

// Sends a provider request (cancellable until the head) and decodes its answer body. The failures
// carry their texts: the cancel text, the transport error without the address or key, "<name> API
// error: <body>" for a status outside 2xx (logged with request number `n`), a decoding error.
// `target` is the log target of the calling client.
Task<Result<Json>> send_for_json(http::Request request, const CancelReceiver& cancel, std::string_view target,
                                 std::string_view name, uint32_t n, std::chrono::steady_clock::time_point start,
                                 std::string_view api_key);

}  // namespace quillora::llm

namespace quillora::llm {
// The text without leading (and, for trim_white_space, trailing) Unicode White_Space.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);
}  // namespace quillora::llm
