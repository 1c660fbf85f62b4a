#pragma once
// Google sign-in: the authorization request in the browser (PKCE S256 and a random state), the
// loopback redirect carrying the code into OAuthState, and the code's exchange through the backend.
#include <memory>
#include <optional>
#include <string>

#include "account/user.hpp"
#include "oauth/callback_server.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::oauth {
struct OAuthState;
}

namespace quillora::account {

struct AuthState;

struct AuthorizationRequest {
  std::string endpoint;  // Google's authorization endpoint
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string state;
};

// The endpoint followed by client_id, redirect_uri, response_type, scope, code_challenge,
// code_challenge_method, access_type, prompt and state, each form-encoded.
std::string authorization_url(const AuthorizationRequest& request);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+".
std::string form_encode(std::string_view text);

// Binds a callback server, starts its watcher and opens the browser. `options` choose the ports
// and the server's time limit.
Status start_google_oauth(oauth::OAuthState& oauth, const oauth::CallbackServerOptions& options = {});
// The received code, or none while there is none.
std::optional<std::string> poll_oauth_code(oauth::OAuthState& oauth);
// Exchanges the code with the attempt's verifier and redirect address and records the sign-in.
Task<Result<User>> exchange_code_for_token(std::shared_ptr<AuthState> auth, std::shared_ptr<oauth::OAuthState> oauth,
                                           std::string code);

}  // namespace quillora::account
