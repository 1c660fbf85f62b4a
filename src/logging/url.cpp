/*
 * Cuts an address into its parts by searching for separators, and builds from them the shorter
 * form that goes into log lines. redact_url works on what parse_url found, so a text must pass the
 * scheme test before any of it is repeated. Apart from the lower-cased scheme and special hosts,
 * parts are copied as written: nothing is percent-decoded and a port is not checked for digits.
 */
#include "logging/url.hpp"

#include <algorithm>
#include <cctype>

namespace quillora {

namespace {
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Surrounding blanks and control characters are not part of an address.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The scheme is what precedes the first colon, so "/a:b" and ":x" both yield nothing.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = text[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url u;
  u.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' divides, so user info may contain others: "a@b@h" gives "a@b" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.user_info = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // A bracketed host has colons of its own, so its port is looked for only after ']': "[::1]:80"
    // gives host "[::1]" and port "80".
    if (!authority.starts_with('[')) {
      if (auto p = authority.rfind(':'); p != std::string_view::npos) {
        host = authority.substr(0, p);
        u.port = std::string(authority.substr(p + 1));
      }
    } else if (auto close = authority.find(']'); close != std::string_view::npos) {
      host = authority.substr(0, close + 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = std::string(authority.substr(close + 2));
    }
    u.host = is_special(u.scheme) ? lower(host) : std::string(host);
  }
  u.path = std::string(rest);
  return u;
}

std::string redact_url(std::string_view text) {
  auto u = parse_url(text);
  if (!u) return "<not a URL>";
  // Only scheme, host and path: a "port" may be any text ("user:SECRET?x@host" reads as host
  // "user" and port "SECRET"), so it is left out like user info, query and fragment.
  std::string out = u->scheme + ":";
  if (u->has_authority) out += "//" + u->host;
  out += u->path;
  return out;
}

}  // namespace quillora
