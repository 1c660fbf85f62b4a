#pragma once
// A small URL reader: the scheme is lower-cased, the host of a custom scheme kept as written; and
// the one form in which an address is written into a log line.
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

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

// The address as every log line that names one writes it: its scheme, host and path only, without
// the user info (a password), the query (its values may be keys or tokens), the fragment and the
// port (a text that only looks like an address may hide anything there). "<not a URL>" for a text
// without a scheme.
std::string redact_url(std::string_view text);

}  // namespace quillora
