/*
 * Answers who is signed in and moves a local user through onboarding. The user id and token in
 * AuthState are shared with the sign-in code; logout and create_onboarding_user change both under
 * `state.order`, and the other functions only read the id. The rows in users, user_sessions and
 * the settings outlive the process, so a later session restore works from what is written here.
 * check_onboarding_status derives the next step from those rows, which the display name and
 * completion updates change.
 */
#include "account/user.hpp"

#include "account/auth_state.hpp"
#include "account/email.hpp"
#include "account/backend_token.hpp"
#include "db/app_settings.hpp"
#include "db/typed_columns.hpp"
#include "logging/log.hpp"
#include "runtime/ids.hpp"
#include "runtime/settings.hpp"

namespace quillora::account {

namespace {
constexpr const char* kUserTarget = "quillora_tallisen::commands::auth";
using account::AuthState;

Result<int64_t> signed_in(AuthState& state) {
  auto id = state.current_user_id.get();
  if (!id) return fail("Not authenticated");
  return *id;
}
}  // namespace

// Splits a failure in two: the database's own text goes to the log, and the returned sentence
// carries just the step, such as "Failed to save the display name: the database on this computer
// could not be written. Please try again."
std::string local_store_failure(std::string_view step, std::string_view database_error) {
  LOG_ERROR(kUserTarget, "❌ [AUTH] {}: {}", step, database_error);
  return fmt::format("{}: the database on this computer could not be written. Please try again.", step);
}

namespace {
// A statement of an onboarding step whose failure is told in plain words.
template <typename T>
Result<T> stored(Result<T> r, std::string_view step) {
  if (!r) return fail(local_store_failure(step, r.error()));
  return r;
}
}  // namespace

Json User::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["email"] = email;
  j["name"] = name;
  // An unset optional becomes an explicit null, so the key is present in every user object.
  j["displayName"] = display_name ? Json(*display_name) : Json(nullptr);
  j["avatarUrl"] = avatar_url ? Json(*avatar_url) : Json(nullptr);
  j["onboardingCompleted"] = onboarding_completed;
  return j;
}

std::string build_avatar_url(std::string_view email) {
  return settings::avatar_url() + "/7.x/avataaars/svg?seed=" + std::string(email);
}

// Column numbers below follow the order of the SELECT list, so the two must change together. The
// avatar address is not read from the row but rebuilt from the e-mail.
Result<User> map_user_row(db::Connection& conn, int64_t user_id) {
  QT_TRY(auto st, conn.prepare("SELECT id, email, name, display_name, onboarding_completed FROM users WHERE id = ?1"));
  st.bind(1, user_id);
  QT_TRY_VOID(db::first_row(st));
  User u;
  QT_TRY(u.id, db::int_column(st, 0, "id"));
  QT_TRY(u.email, db::text_column(st, 1, "email"));
  QT_TRY(u.name, db::text_column(st, 2, "name"));
  QT_TRY(u.display_name, db::optional_text_column(st, 3, "display_name"));
  QT_TRY(u.onboarding_completed, db::bool_column(st, 4, "onboarding_completed"));
  u.avatar_url = build_avatar_url(u.email);
  return u;
}

// Nobody signed in and a user row that cannot be read both give an empty optional; an error comes
// back only when the database cannot be opened.
Result<std::optional<User>> current_user(AuthState& state) {
  auto id = state.current_user_id.get();
  if (!id) return std::optional<User>{};
  QT_TRY(auto conn, db::open_app_database());
  auto u = map_user_row(conn, *id);
  if (!u) return std::optional<User>{};
  return std::optional<User>(std::move(*u));
}

Status logout(AuthState& state) {
  std::lock_guard order(state.order);
  // Copied before the fields are cleared, because the session update at the end still needs the
  // id.
  std::optional<int64_t> user = state.current_user_id.get();
  state.current_user_id.set(std::nullopt);
  state.jwt_token.set(std::nullopt);
  {
    QT_TRY(auto conn, db::open_app_database());
    auto r = clear_sign_in_settings(conn);
    if (!r) return fail("Failed to clear auth data: " + r.error());
    LOG_INFO(kUserTarget, "🗑️ [AUTH] JWT and user info cleared from database");
  }
  // Without a user in memory the stored settings have still been cleared, but there is no id by
  // which to end sessions.
  if (!user) return {};
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY_VOID(conn.execute("UPDATE user_sessions SET is_active = false WHERE user_id = ?1 AND is_active = true", *user));
  LOG_INFO(kUserTarget, "🔐 [AUTH] User {} logged out successfully, sessions cleared", *user);
  return {};
}

Result<std::string> check_onboarding_status(AuthState& state) {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(int64_t id, signed_in(state));
  std::optional<std::string> display_name;
  bool completed = false;
  {
    // Each statement is finished before the next one starts, so no read stays open across them.
    QT_TRY(auto st, conn.prepare("SELECT display_name, onboarding_completed FROM users WHERE id = ?1"));
    st.bind(1, id);
    QT_TRY_VOID(db::first_row(st));
    QT_TRY(display_name, db::optional_text_column(st, 0, "display_name"));
    QT_TRY(completed, db::bool_column(st, 1, "onboarding_completed"));
  }

  bool has_api_key = false;
  for (const char* provider : {"anthropic", "gemini", "openai"}) {
    // A provider counts as soon as its setting, for example "anthropic_api_key_vault_id", is
    // non-empty; the key itself is not tried. A failed read ends the whole check with an error
    // instead of counting as no key.
    QT_TRY(auto value, db::read_nonempty_setting(conn, std::string(provider) + "_api_key_vault_id"));
    if (value) {
      has_api_key = true;
      break;
    }
  }

  // The completed flag does not excuse a missing key: completed without a key gives
  // "needsApiKeys". A user with a key but neither the flag nor a display name still gets
  // "needsFullOnboarding".
  if (completed) {
    if (has_api_key) {
      LOG_INFO(kUserTarget, "✅ [ONBOARDING] User {} has completed onboarding with valid API key", id);
      return std::string("onboardingComplete");
    }
    LOG_INFO(kUserTarget, "🔑 [ONBOARDING] User {} marked as complete but missing API key, needs API key setup", id);
    return std::string("needsApiKeys");
  }
  if (display_name) {
    if (has_api_key) {
      LOG_INFO(kUserTarget, "✅ [ONBOARDING] Onboarding complete - user_id: {}, has_api_key: true", id);
      return std::string("onboardingComplete");
    }
    LOG_INFO(kUserTarget, "🔑 [ONBOARDING] User {} has display name but no API keys - needs API key setup", id);
    return std::string("needsApiKeys");
  }
  LOG_INFO(kUserTarget, "👤 [ONBOARDING] User {} needs to set display name", id);
  return std::string("needsFullOnboarding");
}

Result<User> create_onboarding_user(AuthState& state, std::string_view name, std::string_view email) {
  constexpr std::string_view kStep = "Failed to create the local user";
  std::lock_guard order(state.order);
  QT_TRY(auto conn, stored(db::open_app_database(), kStep));
  std::optional<int64_t> known;
  int64_t id = 0;
  User u;
  {
    // The lookup, a possible insert, the clearing of settings and the new session share one
    // transaction, so an early return before the commit leaves none of them behind.
    QT_TRY(auto tx, stored(db::Transaction::begin(conn), kStep));
    QT_TRY(known, stored(find_user_by_email(conn, email), kStep));
    if (known) {
      id = *known;
      // A known e-mail keeps its stored name; the `name` passed in is used just for a new row.
      QT_TRY(u, stored(map_user_row(conn, id), kStep));
    } else {
      QT_TRY_VOID(stored(conn.execute("INSERT INTO users (email, name) VALUES (?1, ?2)", email, name), kStep));
      id = conn.last_insert_rowid();
    }
    // Whoever held a backend sign-in before, the local user does not: a later restore must not
    // hand the token to them.
    QT_TRY_VOID(stored(clear_sign_in_settings(conn), kStep));
    QT_TRY_VOID(stored(conn.execute("INSERT INTO user_sessions (user_id, session_token, is_active) VALUES (?1, ?2, true)",
                                    id, ids::uuid_v4()),
                       kStep));
    // AuthState is touched only after this commit, so a failed step leaves the earlier sign-in in
    // memory as it was.
    QT_TRY_VOID(stored(tx.commit(), kStep));
  }
  if (!known) {
    u.id = id;
    u.email = std::string(email);
    u.name = std::string(name);
    u.avatar_url = build_avatar_url(email);
  }
  // The token goes first, so that no moment has the new user with the old token.
  state.jwt_token.set(std::nullopt);
  state.current_user_id.set(id);
  if (known) LOG_INFO(kUserTarget, "👋 [ONBOARDING] Continuing as known user {} during onboarding", id);
  else LOG_INFO(kUserTarget, "🎉 [ONBOARDING] Created user {} during onboarding", id);
  return u;
}

// Once a name is stored, check_onboarding_status moves on from "needsFullOnboarding" to the
// question of an API key.
Status update_user_display_name(AuthState& state, std::string_view display_name) {
  constexpr std::string_view kStep = "Failed to save the display name";
  QT_TRY(int64_t id, signed_in(state));
  QT_TRY(auto conn, stored(db::open_app_database(), kStep));
  QT_TRY_VOID(stored(conn.execute("UPDATE users SET display_name = ?1 WHERE id = ?2", display_name, id), kStep));
  LOG_INFO(kUserTarget, "✨ [ONBOARDING] Updated display name for user {}", id);
  return {};
}

Status complete_onboarding(AuthState& state) {
  constexpr std::string_view kStep = "Failed to save the onboarding progress";
  QT_TRY(int64_t id, signed_in(state));
  QT_TRY(auto conn, stored(db::open_app_database(), kStep));
  QT_TRY_VOID(stored(conn.execute("UPDATE users SET onboarding_completed = 1 WHERE id = ?1", id), kStep));
  LOG_INFO(kUserTarget, "🎉 [ONBOARDING] Completed onboarding for user {}", id);
  return {};
}

}  // namespace quillora::account
