// The local account commands: who is signed in, onboarding progress and profile, sign-out.
#include "account/user.hpp"
#include "account/auth_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"

namespace quillora::commands {

void register_auth_commands(CommandTable& t) {
  using account::AuthState;
  auto current_user = [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY(auto user, account::current_user(*state));
    return user ? user->to_json() : Json(nullptr);
  };
  t.add_sync("check_auth", current_user);
  t.add_sync("get_current_user", current_user);
  t.add_sync("logout", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY_VOID(account::logout(*state));
    return null_answer();
  });
  t.add_sync("check_onboarding_status", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto state, inv.state<AuthState>("state"));
    QT_TRY(auto status, account::check_onboarding_status(*state));
    return Json(std::move(status));
  });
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
