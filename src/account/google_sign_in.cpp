#include "account/google_sign_in.hpp"

#include <thread>

#include "account/auth_state.hpp"
#include "account/sign_in.hpp"
#include "config/app_config.hpp"
#include "graphql/client.hpp"
#include "logging/log.hpp"
#include "oauth/oauth_state.hpp"
#include "oauth/pkce.hpp"
#include "runtime/opener.hpp"
#include "runtime/settings.hpp"
#include "logging/url.hpp"

namespace quillora::account {

namespace {
constexpr const char* kGoogleTarget = "quillora_tallisen::commands::auth";
constexpr size_t kStateLength = 32;
}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string authorization_url(const AuthorizationRequest& r) {
  const std::pair<const char*, std::string_view> params[] = {
      {"client_id", r.client_id},
      {"redirect_uri", r.redirect_uri},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"code_challenge", r.code_challenge},
      {"code_challenge_method", "S256"},
      {"access_type", "offline"},
      {"prompt", "consent"},
      {"state", r.state},
  };
  std::string url = r.endpoint;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : params) {
    url += sep;
    url += form_encode(key);
    url += '=';
    url += form_encode(value);
    sep = '&';
  }
  return url;
}

Status start_google_oauth(oauth::OAuthState& oauth, const oauth::CallbackServerOptions& options) {
  LOG_INFO(kGoogleTarget, "🌐 [AUTH] Starting Google login");
  std::string redirect;
  std::shared_ptr<oauth::CodeSlot> attempt;
  std::string state = oauth::random_alphanumeric(kStateLength);
  oauth::PkcePair pkce;
  {
    auto latest = oauth.latest_server.lock();
    // The earlier attempt ends first: its watcher can no longer write a code after the clearing
    // below, and its port is free again for this start.
    if (*latest) oauth::retire_callback_server(**latest);
    latest->reset();
    oauth.auth_code->set(std::nullopt);
    oauth.pkce_verifier->set(std::nullopt);
    oauth.redirect_uri->set(std::nullopt);

    pkce = oauth::generate_pkce_pair();
    LOG_INFO(kGoogleTarget, "🔐 [AUTH] PKCE generated - verifier length: {}, challenge length: {}", pkce.verifier.size(),
             pkce.challenge.size());
    oauth.pkce_verifier->set(pkce.verifier);

    auto server = oauth::start_callback_server(state, options);
    if (!server) {
      LOG_ERROR(kGoogleTarget, "❌ [AUTH] Failed to start callback server: {}", server.error());
      return fail(server.error());
    }
    redirect = fmt::format("http://127.0.0.1:{}", server->port);
    oauth.redirect_uri->set(redirect);
    LOG_INFO(kGoogleTarget, "🔐 [AUTH] OAuth configuration:");
    LOG_INFO(kGoogleTarget, "   🌐 Redirect URI: {}", redact_url(redirect));
    LOG_INFO(kGoogleTarget, "   🔓 Server port: {}", server->port);

    std::thread(oauth::watch_auth_code, server->slot, oauth.auth_code).detach();
    attempt = server->slot;
    *latest = std::move(*server);
  }

  auto config = config::AppConfig::load();
  std::string url = authorization_url({settings::google_auth_url(), settings::google_client_id(config.environment),
                                       redirect, pkce.challenge, state});
  LOG_INFO(kGoogleTarget, "🔗 [AUTH] Authorization URL constructed");
  LOG_INFO(kGoogleTarget, "   🎯 Provider: Google OAuth 2.0");
  LOG_INFO(kGoogleTarget, "   🌐 Environment: {}", config.environment);
  LOG_INFO(kGoogleTarget, "   📋 Scopes: openid email profile");
  LOG_INFO(kGoogleTarget, "   🔐 PKCE method: S256");

  LOG_INFO(kGoogleTarget, "🌐 [AUTH] Opening system browser for authentication...");
  if (auto opened = opener::open_and_confirm(url); !opened) {
    LOG_ERROR(kGoogleTarget, "❌ [AUTH] Failed to open browser: {}", opened.error());
    // Nobody will be sent to this attempt's address: its port closes now, not after 10 minutes,
    // and its verifier goes with it. A newer start may already have replaced it meanwhile.
    {
      auto latest = oauth.latest_server.lock();
      if (*latest && (*latest)->slot == attempt) {
        oauth::retire_callback_server(**latest);
        latest->reset();
        oauth.pkce_verifier->set(std::nullopt);
        oauth.redirect_uri->set(std::nullopt);
      }
    }
    return fail("Failed to open browser: " + opened.error());
  }
  LOG_INFO(kGoogleTarget, "✅ [AUTH] Browser opened successfully");
  LOG_INFO(kGoogleTarget, "⏳ [AUTH] Waiting for user to complete authentication...");
  LOG_INFO(kGoogleTarget, "   The callback server will timeout after 10 minutes");
  return {};
}

std::optional<std::string> poll_oauth_code(oauth::OAuthState& oauth) { return oauth.auth_code->get(); }

Task<Result<User>> exchange_code_for_token(std::shared_ptr<AuthState> auth, std::shared_ptr<oauth::OAuthState> oauth,
                                           std::string code) {
  LOG_INFO(kGoogleTarget, "🔄 [AUTH] Starting token exchange process...");
  auto verifier = oauth->pkce_verifier->get();
  if (!verifier) {
    LOG_ERROR(kGoogleTarget, "❌ [AUTH] PKCE verifier not found in state");
    co_return fail("PKCE verifier not found");
  }
  auto redirect = oauth->redirect_uri->get();
  if (!redirect) {
    LOG_ERROR(kGoogleTarget, "❌ [AUTH] Redirect URI not found in state");
    co_return fail("Redirect URI not found");
  }
  LOG_INFO(kGoogleTarget, "✅ [AUTH] Retrieved OAuth state from memory");
  LOG_INFO(kGoogleTarget, "   📏 Authorization code length: {} chars", code.size());
  LOG_INFO(kGoogleTarget, "   📏 PKCE verifier length: {} chars", verifier->size());
  LOG_INFO(kGoogleTarget, "   🌐 Redirect URI: {}", redact_url(*redirect));
  auto client = graphql::GraphQLClient::create();
  LOG_INFO(kGoogleTarget, "📤 [AUTH] Sending token exchange request to backend...");
  auto payload = co_await client.desktop_google_login(std::move(code), *verifier, *redirect);
  if (!payload) {
    LOG_ERROR(kGoogleTarget, "❌ [AUTH] Token exchange failed: {}", payload.error());
    co_return fail("Failed to exchange authorization code: " + payload.error());
  }
  LOG_INFO(kGoogleTarget, "✅ [AUTH] Token exchange successful!");
  LOG_INFO(kGoogleTarget, "   📧 User email: {}", payload->user.email);
  co_return complete_google_sign_in(*auth, *payload);
}

}  // namespace quillora::account
