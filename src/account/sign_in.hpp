#pragma once
// Backend sign-ins (e-mail and password, token, Google code exchange), the stored session's
// restore at start and the account utilities around them.
#include <optional>
#include <string>

#include "account/user.hpp"
#include "graphql/records.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::account {

struct AuthState;

// The display name of a backend user: "first last", one of them, or the e-mail's part before "@".
std::string backend_display_name(const graphql::BackendUser& user);
// The display name of a token sign-in: the "name" claim, else "firstName", else the e-mail's local part.
std::string token_display_name(const Json& claims, std::string_view email);

// Signs in through the backend's DesktopLogin; every backend failure is "Invalid email or password".
Task<Result<User>> login(std::shared_ptr<AuthState> state, std::string email, std::string password);
// Records a password sign-in: settings first, then the user, a fresh only active session, AuthState.
Result<User> complete_backend_sign_in(AuthState& state, const graphql::AuthPayload& payload);
// Records a Google sign-in: the user and a new session, the settings, then AuthState.
Result<User> complete_google_sign_in(AuthState& state, const graphql::AuthPayload& payload);
// Signs in with a backend token that passes the signature check.
Result<User> login_with_token(AuthState& state, std::string_view token);

// Rebuilds the sign-in of an earlier run from the last used active session and the stored token;
// an expired or unreadable stored token ends that sign-in.
Result<std::optional<User>> restore_session(AuthState& state);

// The backend's catalogue of MCP servers for the signed-in user's token, in the page's form.
Task<Result<Json>> fetch_global_servers(std::shared_ptr<AuthState> state);

// Logs the signed-in user's conversation and message counts in a desk.
Status log_desk_switch(AuthState& state, std::string_view desk_name, std::string_view desk_id);
// Opens an http:// or https:// address in the default browser.
Status open_external_url(std::string_view url);

}  // namespace quillora::account
