#pragma once
// What the three provider clients share: guarded reads of answer JSON, log previews, the assistant
// turn, the request exchange raced against the cancellation, the tool definitions converted once
// per tool list, and keeping keys and addresses out of error texts.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"
#include "models/chat_types.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json.hpp"
#include "logging/redaction.hpp"

namespace quillora::llm {

inline constexpr const char* kCancelledByUser = "API call cancelled by user";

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

// A request body in its wire form: every object's keys in ascending order.
std::string body_text(const Json& body);

// Removes the request address from an error text of the HTTP client.
std::string without_address(std::string text, std::string_view url);

// The failure with every spelling of the secrets replaced by "[redacted]"; its kind stays.
Error redacted(Error error, const SecretSet& secrets);
template <typename T>
Outcome<T> redacted(Outcome<T> outcome, const SecretSet& secrets) {
  if (outcome) return outcome;
  return std::unexpected(redacted(std::move(outcome).error(), secrets));
}

// A provider's definitions of the last tool list it was given: the rounds of one interaction send
// the same list, and it is converted (with the conversion's log lines) once.
class ConvertedTools {
 public:
  template <typename Convert>
  std::vector<Json> get(const std::vector<ToolSpec>& tools, Convert convert) {
    std::lock_guard lock(mutex_);
    if (!held_ || specs_ != tools) {
      defs_ = convert(tools);
      specs_ = tools;
      held_ = true;
    }
    return defs_;
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::vector<ToolSpec> specs_;
  std::vector<Json> defs_;
};

// How much of the exchange the cancellation may end.
enum class CancelScope {
  UntilHead,      // the wait for the response head; the body is then read to its end
  WholeExchange,  // also reading the body
};

// One HTTP exchange raced against the caller's token. `cancelled` is set when the token won; the
// transfer is then abandoned and `response` holds nothing useful.
struct Exchange {
  Outcome<http::Response> response;
  bool cancelled = false;
  long head_status = 0;  // the status of the response head, 0 when none arrived
};
Task<Exchange> exchange(http::Request request, CancellationToken cancel, CancelScope scope);

// Sends a provider request (cancellable until the head) and decodes its answer body. The failures
// carry their texts: "API call cancelled by user", the transport error without the address,
// "<name> API error: <body>" for a status outside 2xx (logged with request number `n`), a decoding
// error. `target` is the log target of the calling client.
Task<Outcome<Json>> send_for_json(http::Request request, CancellationToken cancel, std::string_view target,
                                  std::string_view name, uint32_t n, std::chrono::steady_clock::time_point start);

}  // namespace quillora::llm

namespace quillora::llm {
// The text without leading (and, for trim_white_space, trailing) Unicode White_Space.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);
}  // namespace quillora::llm
