/*
 * Chooses each service address between a build-time value and an environment variable. The address
 * getters go through url_setting, which trims the variable's value and checks its scheme and host
 * before using it; a refused value falls back to the built-in one with a warning. Keys and client
 * ids are plain strings and skip that check. Nothing is cached here, so each call reads the
 * environment again.
 */
#include "runtime/settings.hpp"

#include <cstdlib>

#include "build_settings.hpp"
#include "logging/log.hpp"
#include "logging/url.hpp"

namespace quillora::settings {

namespace {
constexpr const char* kTarget = "quillora_tallisen::config";

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Host part of an address: between "://" and the first '/', '?' or '#', without user info and port.
std::string host_of(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  // The path is cut off before the search for '@', because an '@' in a path or query would
  // otherwise be taken for the end of the user info. "u@h:81/x" becomes "u@h:81", then "h:81", and
  // at last "h".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host contains colons itself, so it is cut at the bracket instead of the first ':'. The
  // brackets stay, which is the form is_loopback_host compares with.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string{} : std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}
}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  // Runs up to and including h.size(), so that a trailing dot yields an empty last part and is
  // refused. After a normal last part, i is h.size() + 1 and the loop ends.
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view part(h.data() + i, dot - i);
    // At most three digits also keeps v small enough never to overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = dot + 1;
  }
  // Short forms are refused: "127.1" has only two parts.
  return parts == 4;
}

bool is_acceptable_url(std::string_view url) {
  std::string l = lower(url.substr(0, 8));
  std::string host = host_of(url);
  if (host.empty()) return false;
  if (l.starts_with("https://")) return true;
  if (l.starts_with("http://")) return is_loopback_host(host);
  return false;
}

std::string url_setting(const char* env_name, const char* built_in, bool secret) {
  const char* v = std::getenv(env_name);
  // A variable set to nothing counts as unset and gives no warning.
  if (!v || !*v) return built_in;
  std::string value(v);
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (is_acceptable_url(value)) return value;
  if (secret)
    LOG_WARN(kTarget, "⚠️ [CONFIG] {} is not an https:// or loopback http:// address; using the built-in one", env_name);
  else
    LOG_WARN(kTarget, "⚠️ [CONFIG] {}={} is not an https:// or loopback http:// address; using the built-in one",
             env_name, redact_url(value));
  return built_in;
}

std::string backend_url() { return url_setting("QUILLORA_BACKEND_URL", build::backend_url); }
std::string web_app_url() { return url_setting("QUILLORA_WEB_APP_URL", build::web_app_url); }
std::string analytics_url() { return url_setting("QUILLORA_ANALYTICS_URL", build::analytics_url); }
std::string analytics_app_key() {
  const char* v = std::getenv("QUILLORA_ANALYTICS_APP_KEY");
  return v && *v ? std::string(v) : std::string(build::analytics_app_key);
}
std::string anthropic_base_url() { return url_setting("QUILLORA_ANTHROPIC_BASE_URL", build::anthropic_base_url); }
std::string gemini_base_url() { return url_setting("QUILLORA_GEMINI_BASE_URL", build::gemini_base_url); }
std::string openai_base_url() { return url_setting("QUILLORA_OPENAI_BASE_URL", build::openai_base_url); }
std::string google_auth_url() { return url_setting("QUILLORA_GOOGLE_AUTH_URL", build::google_auth_url); }
std::string feedback_webhook_url() {
  return url_setting("QUILLORA_FEEDBACK_WEBHOOK_URL", build::feedback_webhook_url, /*secret=*/true);
}
std::string update_url() { return url_setting("QUILLORA_UPDATE_URL", build::update_url); }
std::string avatar_url() { return url_setting("QUILLORA_AVATAR_URL", build::avatar_url); }
std::string google_client_id(std::string_view environment) {
  return environment == "prod" || environment == "production" ? build::google_client_id_production
                                                               : build::google_client_id_default;
}
std::string auth_token_pubkey() {
  const char* v = std::getenv("QUILLORA_AUTH_TOKEN_PUBKEY");
  return v && *v ? std::string(v) : std::string(build::auth_token_pubkey);
}

}  // namespace quillora::settings
