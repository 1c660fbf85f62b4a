#pragma once
// One awaitable HTTP client over libcurl. TLS verification is always on, nothing is ever printed by
// curl, bodies are read as lossy UTF-8, and a request can be cancelled at once through its token.
// Redirects are followed by the client itself, hop by hop: each hop must be https, or http to a
// loopback host, and a hop to another origin (scheme, host or port) drops the credential headers
// (Authorization, Proxy-Authorization, Cookie and "*api-key" headers).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Whole exchange bounded by this time; none means no bound.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{10'000};
  bool follow_redirects = true;
  // Skip reading the body (the answer's body stays empty).
  bool discard_body = false;
  // A larger body ends the request with "response body larger than <n> bytes" while it arrives.
  std::optional<uint64_t> max_body_bytes;
  // When set, the body of a 2xx answer goes to this function piece by piece instead of into the
  // response; an error it returns ends the request with that error.
  std::function<Status(std::string_view)> body_sink;
};

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, e.g. "Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // lossy UTF-8 text
  std::string raw_body;  // the bytes as received
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request. The error text is curl's message for transport failures,
// "Request cancelled" when the token fires first, "Request timed out" for the time bound, and
// "refused redirect to <scheme>://<host>: only https, or http to a loopback host" for a redirect
// that breaks the transport rule.
Task<Result<Response>> send(Request request, std::optional<CancellationToken> cancel = std::nullopt);

// Blocking form for code that runs on a plain thread.
Result<Response> send_blocking(Request request, std::optional<CancellationToken> cancel = std::nullopt);

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view canonical_reason(long status);

// The headers to send on a redirect from `from` to `to`: all of them within one origin, without
// the credential headers when the origin changes.
std::vector<std::pair<std::string, std::string>> redirect_headers(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view from, std::string_view to);

}  // namespace quillora::http
