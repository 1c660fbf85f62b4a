#pragma once
// One awaitable HTTP client over libcurl. TLS verification is always on, nothing is ever printed by
// curl, bodies are read as lossy UTF-8, and a request can be cancelled at once through its token.
// Redirects are followed by the client itself, hop by hop: each hop must be https, or http to a
// loopback host, and a hop to another origin (scheme, host or port) drops the credential headers
// (Authorization, Proxy-Authorization, Cookie and "*api-key" headers). A request that carries a
// body, or whose method is not idempotent, goes out on a fresh connection (unless it asks for a
// kept one, see Request::reuse_connection), so the transport never sends it a second time when a
// kept-alive connection turns out to be dead.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::http {

// The network library (libcurl) by its name in its binary interface, the same since version 7.16.
// It is loaded when the first address is read or the first request made, not with the program.
inline constexpr const char* kNetworkLibrary = "libcurl.so.4";

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Whole exchange bounded by this time; none means no bound.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{10'000};
  bool follow_redirects = true;
  // Whether to follow a redirect that turns the request into a GET without its body (a 301 or 302
  // answer to a POST, a 303 to anything but HEAD). When false, such an answer is the final one.
  bool follow_body_dropping_redirects = true;
  // A final answer with a status from 200 to 299 ends the transfer as soon as its head has arrived:
  // the body is not waited for and the answer's body stays empty.
  bool success_at_head = false;
  // Skip reading the body (the answer's body stays empty).
  bool discard_body = false;
  // Called once with the status, on the transfer thread, when the head of the final response has
  // arrived (before its body is read). Keep it short and non-blocking.
  std::function<void(long status)> on_head;
  // Streaming mode: when set, the body is not collected; each chunk of the final response goes to
  // this callback as it arrives (on the HTTP thread, with the status and headers already in `head`).
  // Returning false ends the transfer, which then fails with "Request cancelled".
  std::function<bool(const struct Response& head, std::string_view chunk)> on_chunk;
  // A longer collected body ends the transfer with "response body larger than the limit of N bytes"
  // while it arrives (a streamed body is the reader's to bound).
  size_t max_body_bytes = size_t{64} << 20;
  // Keep the received bytes in `raw_body` beside the text in `body`. A reader of the text alone
  // turns it off: the bytes then become `body` without a second copy, and `raw_body` stays empty.
  bool keep_raw_body = true;
  // A request with a body takes a kept-alive connection to its host when there is one, instead of
  // a fresh connection (no connect, no TLS handshake), and is still never sent twice: its body
  // goes to the transport as a stream that cannot be read again, so should that connection turn
  // out dead after any of the body has left, the request fails instead of being sent once more.
  // For requests whose loss costs little (analytics events), since such a request then fails
  // where a fresh connection would have carried it.
  bool reuse_connection = false;
};

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, e.g. "Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // lossy UTF-8 text
  std::string raw_body;  // the bytes as received (empty without Request::keep_raw_body)
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request. The error text is curl's message for transport failures,
// "Request cancelled" when the token fires first, "Request timed out" for the time bound, and
// "refused redirect to <scheme>://<host>: only https, or http to a loopback host" for a redirect
// that breaks the transport rule. A header name or value holding CR, LF or NUL is refused before
// anything is sent (the error text names the header, never its value).
Task<Result<Response>> send(Request request, std::optional<CancellationToken> cancel = std::nullopt);

// The same, with the kind of each failure beside its text: cancelled ("Request cancelled"),
// timed_out ("Request timed out"), too_large (the body limit), invalid (a refused header) and
// other for every transport failure.
Task<Outcome<Response>> perform(Request request, std::optional<CancellationToken> cancel = std::nullopt);

// Blocking form for code that runs on a plain thread.
Result<Response> send_blocking(Request request, std::optional<CancellationToken> cancel = std::nullopt);

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view canonical_reason(long status);

// Whether a text may stand in a header line: no CR, LF or NUL (either could start a header of its own).
bool is_safe_header_text(std::string_view text);
// Refuses a header whose name or value is not safe header text.
Status check_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// A query component: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view text);

// The headers to send on a redirect from `from` to `to`: all of them within one origin, without
// the credential headers when the origin changes.
std::vector<std::pair<std::string, std::string>> redirect_headers(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view from, std::string_view to);

}  // namespace quillora::http
