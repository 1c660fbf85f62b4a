// The account commands: who is signed in, backend and Google sign-in, the restored session,
// onboarding progress and profile, the server catalogue, sign-out and the small utilities.
#include "account/auth_state.hpp"
#include "account/google_sign_in.hpp"
#include "account/sign_in.hpp"
#include "account/user.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "oauth/oauth_state.hpp"

namespace quillora::commands {

namespace {
// Gives the sign-in commands one answer shape: the user's JSON, or the error text of the sign-in
// unchanged.
Result<Json> user_answer(const Result<account::User>& u) {
  if (!u) return fail(u.error());
  return u->to_json();
}
}  // namespace

// Handlers read their arguments in the written order and stop at the first failure, so that order
// decides which error the page sees when several are missing. The add_sync commands answer on the
// calling thread; the others run on the runtime.
void register_auth_commands(CommandTable& t) {
  using account::AuthState;
  using oauth::OAuthState;
  // Shared by check_auth and get_current_user, which therefore answer alike: the user's JSON, or
  // null when the lookup succeeds without a user. Only a failed step is an error.
  auto current_user = [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY(auto user, account::current_user(*state));
    return user ? user->to_json() : Json(nullptr);
  };
  t.add_sync("check_auth", current_user);
  t.add_sync("get_current_user", current_user);
  t.add_sync("restore_session", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY(auto user, account::restore_session(*state));
    return user ? user->to_json() : Json(nullptr);
  });
  t.add_sync("logout", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY_VOID(account::logout(*state));
    return null_answer();
  });
  // A coroutine may not use a plain return, so early exits are carried by hand: each step runs
  // only if the one before it succeeded and otherwise takes over its error.
  t.add_async_coroutine("login", [](const Invocation& inv) -> Task<Result<Json>> {
    auto email = inv.text("email");
    auto password = email ? inv.text("password") : Result<std::string>(fail(email.error()));
    auto state = password ? inv.state<AuthState>("state") : Result<std::shared_ptr<AuthState>>(fail(password.error()));
    // One check covers the whole chain. With `email` missing, its error passes through `password`
    // into `state`, and the `password` argument is not looked up.
    if (!state) co_return fail(state.error());
    // The coroutine keeps its own shared pointer to the AuthState, so the state outlives a
    // suspended login.
    co_return user_answer(co_await account::login(*state, std::move(*email), std::move(*password)));
  });
  t.add_async("login_with_token", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto token, inv.text("token"));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    return user_answer(account::login_with_token(*state, token));
  });
  t.add_async("start_google_oauth", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto oauth, inv.state<OAuthState>("oauthState"));
    QT_TRY_VOID(account::start_google_oauth(*oauth));
    return null_answer();
  });
  // Having no code is a null answer, not an error. This command, start_google_oauth and
  // exchange_code_for_token all work on the one registered OAuthState.
  t.add_async("poll_oauth_code", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto oauth, inv.state<OAuthState>("oauthState"));
    return or_null(account::poll_oauth_code(*oauth));
  });
  t.add_async_coroutine("exchange_code_for_token", [](const Invocation& inv) -> Task<Result<Json>> {
    auto code = inv.text("code");
    auto auth = code ? inv.state<AuthState>("state") : Result<std::shared_ptr<AuthState>>(fail(code.error()));
    // The same chain as in login with one more link: once `oauth` passes the check below, `code`
    // and `auth` are known to hold values too.
    auto oauth = auth ? inv.state<OAuthState>("oauthState") : Result<std::shared_ptr<OAuthState>>(fail(auth.error()));
    if (!oauth) co_return fail(oauth.error());
    co_return user_answer(co_await account::exchange_code_for_token(*auth, *oauth, std::move(*code)));
  });
  t.add_async_coroutine("fetch_global_servers", [](const Invocation& inv) -> Task<Result<Json>> {
    auto state = inv.state<AuthState>("state");
    if (!state) co_return fail(state.error());
    co_return co_await account::fetch_global_servers(*state);
  });
  // log_desk_switch takes the name before the id. Both are strings here, so the compiler would not
  // notice them swapped.
  t.add_async("log_desk_switch", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto name, inv.text("deskName"));
    QT_TRY(auto id, inv.text("deskId"));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY_VOID(account::log_desk_switch(*state, name, id));
    return null_answer();
  });
  t.add_async("open_external_url", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto url, inv.text("url"));
    QT_TRY_VOID(account::open_external_url(url));
    return null_answer();
  });
  t.add_sync("check_onboarding_status", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY(auto status, account::check_onboarding_status(*state));
    return Json(std::move(status));
  });
  // A success carries a user, so there is no null case as in restore_session.
  t.add_sync("create_onboarding_user", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto name, inv.text("name"));
    QT_TRY(auto email, inv.text("email"));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY(auto user, account::create_onboarding_user(*state, name, email));
    return user.to_json();
  });
  t.add_sync("update_user_display_name", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto name, inv.text("displayName"));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY_VOID(account::update_user_display_name(*state, name));
    return null_answer();
  });
  t.add_sync("complete_onboarding", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY_VOID(account::complete_onboarding(*state));
    return null_answer();
  });
}

}  // namespace quillora::commands
