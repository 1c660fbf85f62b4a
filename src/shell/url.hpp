#pragma once
// A small URL reader: the scheme is lower-cased, the host of a custom scheme kept as written.
#include <optional>
#include <string>
#include <string_view>

namespace quillora::shell {

struct Url {
  std::string scheme;     // lower case
  bool has_authority = false;
  std::string user_info;  // before '@' in the authority
  std::string host;       // as written (special schemes http/https/ws/wss/ftp/file: lower case)
  std::string port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing when the text has no valid scheme.
std::optional<Url> parse_url(std::string_view text);

// The address for logs: its scheme, host and path only (no user info, port, query or fragment).
std::string redact_url(std::string_view text);

}  // namespace quillora::shell
