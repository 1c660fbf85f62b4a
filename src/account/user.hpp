#pragma once
// The signed-in user as the page sees it, read from a users row; the local account operations.
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::account {

struct AuthState;

struct User {
  int64_t id = 0;
  std::string email;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  bool onboarding_completed = false;

  Json to_json() const;
};

// A database failure of a sign-in or onboarding step in words a screen may show: the step
// ("Failed to store JWT"), then that the database on this computer could not be written. The
// database's own text goes to the log only.
std::string local_store_failure(std::string_view step, std::string_view database_error);

// The avatar service address, "/7.x/avataaars/svg?seed=" and the e-mail exactly as given.
std::string build_avatar_url(std::string_view email);

// The user with this id; no row, or a column of another storage class, is an error.
Result<User> map_user_row(db::Connection& conn, int64_t user_id);

// The user of the current sign-in; none when nobody is signed in or the row is gone.
Result<std::optional<User>> current_user(account::AuthState& state);

// Ends the sign-in in memory and in the database (sign-in keys emptied, the user's sessions ended).
Status logout(account::AuthState& state);

// "needsFullOnboarding", "needsApiKeys" or "onboardingComplete".
Result<std::string> check_onboarding_status(account::AuthState& state);

// A local user with a new active session, signed in at once. An e-mail that already has a user
// (compared trimmed and case-folded, see email.hpp) continues as that user, as stored: a user who
// signed out comes back to their desks and conversations. A new e-mail gets a new user. A local
// user holds no backend sign-in: the stored token and backend fields are emptied in the same
// transaction, and the token leaves memory with the switch. Written together or not at all.
Result<User> create_onboarding_user(account::AuthState& state, std::string_view name, std::string_view email);

Status update_user_display_name(account::AuthState& state, std::string_view display_name);
Status complete_onboarding(account::AuthState& state);

}  // namespace quillora::account
