#include "account/sign_in.hpp"

#include "account/auth_state.hpp"
#include "account/backend_token.hpp"
#include "account/email.hpp"
#include "db/app_settings.hpp"
#include "db/typed_columns.hpp"
#include "graphql/client.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "runtime/ids.hpp"
#include "runtime/opener.hpp"
#include "logging/url.hpp"

namespace quillora::account {

namespace {
constexpr const char* kSignInTarget = "quillora_tallisen::commands::auth";

// Both fields of one sign-in; the caller holds `state.order`. The earlier token goes first, so that
// no moment pairs a user with another user's token.
void set_signed_in(AuthState& state, int64_t user_id, const std::string& token) {
  state.jwt_token.set(std::nullopt);
  state.current_user_id.set(user_id);
  state.jwt_token.set(token);
}

std::string local_part(std::string_view email) { return std::string(email.substr(0, email.find('@'))); }

// One setting; a failure is told as the step ("Failed to store JWT") and plain words.
Status write_setting(db::Connection& conn, std::string_view key, std::string_view value, std::string_view step) {
  auto r = db::write_setting(conn, key, value);
  if (!r) return fail(local_store_failure(step, r.error()));
  return {};
}

// The sealed form of the token, made before anything is written.
Result<std::string> sealed_token(std::string_view token) {
  auto sealed = protect_token(token);
  if (!sealed) return fail("Failed to store JWT: " + sealed.error());
  return std::move(*sealed);
}

Status write_organization(db::Connection& conn, const graphql::BackendUser& user) {
  if (!user.organization) return {};
  QT_TRY_VOID(write_setting(conn, "organization_id", user.organization->id, "Failed to store org ID"));
  return write_setting(conn, "organization_name", user.organization->name, "Failed to store org name");
}

constexpr const char* kSaveSignIn = "Failed to save the sign-in";

// A statement of the sign-in whose failure is told in plain words.
template <typename T>
Result<T> saved(Result<T> r) {
  if (!r) return fail(local_store_failure(kSaveSignIn, r.error()));
  return r;
}

// The local user of an e-mail (compared trimmed and case-folded; the spelling first stored stays):
// the row renewed with the new name, or a new row. Runs inside the sign-in's transaction, so a row
// added meanwhile by another process is seen, never inserted twice.
Result<User> upsert_user(db::Connection& conn, std::string_view email, std::string_view name) {
  std::optional<User> existing;
  QT_TRY(auto known, saved(find_user_by_email(conn, email)));
  if (auto st = known ? conn.prepare("SELECT id, email, name, display_name, onboarding_completed FROM users WHERE id = ?1")
                       : Result<db::Statement>(fail(""))) {
    st->bind(1, *known);
    if (db::first_row(*st)) {
      auto id = db::int_column(*st, 0, "id");
      auto stored_email = db::text_column(*st, 1, "email");
      auto display = db::optional_text_column(*st, 3, "display_name");
      auto done = db::bool_column(*st, 4, "onboarding_completed");
      if (id && stored_email && display && done) {
        existing = User{*id, *stored_email, std::string(name), *display, std::nullopt, *done};
      }
    }
  }
  User u;
  if (existing) {
    u = std::move(*existing);
    QT_TRY_VOID(saved(
        conn.execute("UPDATE users SET name = ?1, last_login = CURRENT_TIMESTAMP WHERE id = ?2", name, u.id)));
  } else {
    QT_TRY_VOID(saved(conn.execute(
        "INSERT INTO users (email, name, display_name, onboarding_completed) VALUES (?1, ?2, ?3, 0)", email, name,
        name)));
    u.id = conn.last_insert_rowid();
    u.email = std::string(email);
    u.name = std::string(name);
    u.display_name = std::string(name);
  }
  u.avatar_url = build_avatar_url(u.email);
  return u;
}

Status insert_session(db::Connection& conn, int64_t user_id) {
  QT_TRY_VOID(saved(conn.execute(
      "INSERT INTO user_sessions (user_id, session_token, is_active) VALUES (?1, ?2, true)", user_id, ids::uuid_v4())));
  return {};
}

// The user and a session that replaces the user's earlier ones.
Result<User> record_user_with_only_session(db::Connection& conn, std::string_view email, std::string_view name) {
  QT_TRY(auto user, upsert_user(conn, email, name));
  QT_TRY_VOID(saved(conn.execute("UPDATE user_sessions SET is_active = false WHERE user_id = ?1", user.id)));
  QT_TRY_VOID(insert_session(conn, user.id));
  return user;
}

}  // namespace

std::string backend_display_name(const graphql::BackendUser& user) {
  if (user.first_name && user.last_name) return *user.first_name + " " + *user.last_name;
  if (user.first_name) return *user.first_name;
  if (user.last_name) return *user.last_name;
  return local_part(user.email);
}

std::string token_display_name(const Json& claims, std::string_view email) {
  if (claims.is_object()) {
    for (const char* key : {"name", "firstName"}) {
      auto it = claims.find(key);
      if (it != claims.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return local_part(email);
}

Task<Result<User>> login(std::shared_ptr<AuthState> state, std::string email, std::string password) {
  LOG_INFO(kSignInTarget, "🔐 [AUTH] Attempting GraphQL login for {}", email);
  auto client = graphql::GraphQLClient::create();
  auto payload = co_await client.desktop_login(std::move(email), std::move(password));
  if (!payload) {
    LOG_ERROR(kSignInTarget, "❌ [AUTH] GraphQL login failed: {}", payload.error());
    co_return fail("Invalid email or password");
  }
  LOG_INFO(kSignInTarget, "✅ [AUTH] GraphQL login successful, storing JWT");
  co_return complete_backend_sign_in(*state, *payload);
}

Result<User> complete_backend_sign_in(AuthState& state, const graphql::AuthPayload& payload) {
  QT_TRY(auto sealed, sealed_token(payload.jwt));
  std::lock_guard order(state.order);
  // One transaction, begun once the earlier sign-ins of the process are done: nothing of a failed
  // sign-in stays written, and a kill part-way leaves the earlier sign-in whole.
  QT_TRY(auto conn, saved(db::open_app_database()));
  QT_TRY(auto tx, saved(db::Transaction::begin(conn)));
  QT_TRY_VOID(write_setting(conn, "jwt_token", sealed, "Failed to store JWT"));
  QT_TRY_VOID(write_setting(conn, "backend_user_id", payload.user.id, "Failed to store user ID"));
  QT_TRY_VOID(write_organization(conn, payload.user));
  QT_TRY(auto user, record_user_with_only_session(conn, payload.user.email, backend_display_name(payload.user)));
  QT_TRY_VOID(saved(tx.commit()));
  LOG_INFO(kSignInTarget, "💾 [AUTH] JWT and user info stored in database");
  set_signed_in(state, user.id, payload.jwt);
  LOG_INFO(kSignInTarget, "🔐 [AUTH] User {} logged in successfully with GraphQL", user.email);
  return user;
}

Result<User> complete_google_sign_in(AuthState& state, const graphql::AuthPayload& payload) {
  QT_TRY(auto sealed, sealed_token(payload.jwt));
  std::lock_guard order(state.order);
  // One transaction, begun once the earlier sign-ins of the process are done: nothing of a failed
  // sign-in stays written, and a kill part-way leaves the earlier sign-in whole.
  QT_TRY(auto conn, saved(db::open_app_database()));
  QT_TRY(auto tx, saved(db::Transaction::begin(conn)));
  QT_TRY(auto user, upsert_user(conn, payload.user.email, backend_display_name(payload.user)));
  QT_TRY_VOID(insert_session(conn, user.id));
  QT_TRY_VOID(write_setting(conn, "jwt_token", sealed, "Failed to store JWT"));
  QT_TRY_VOID(write_setting(conn, "backend_user_id", payload.user.id, "Failed to store user ID"));
  QT_TRY_VOID(write_setting(conn, "backend_user_email", payload.user.email, "Failed to store email"));
  QT_TRY_VOID(write_organization(conn, payload.user));
  QT_TRY_VOID(saved(tx.commit()));
  LOG_INFO(kSignInTarget, "💾 [AUTH] JWT and user info stored in database");
  // Signed in only once everything is written, as a password sign-in is.
  set_signed_in(state, user.id, payload.jwt);
  LOG_INFO(kSignInTarget, "✅ [AUTH] Google login successful for {}", user.email);
  return user;
}

Result<User> login_with_token(AuthState& state, std::string_view token) {
  LOG_INFO(kSignInTarget, "🎫 [AUTH] Attempting login with JWT token");
  QT_TRY(auto claims, token_payload(token));
  QT_TRY_VOID(verify_token(token, claims));
  auto email_claim = claims.is_object() ? claims.find("email") : claims.end();
  if (email_claim == claims.end() || !email_claim->is_string()) return fail("Token missing email");
  std::string email = email_claim->get<std::string>();
  std::string name = token_display_name(claims, email);
  QT_TRY(auto sealed, sealed_token(token));
  std::lock_guard order(state.order);
  // One transaction, begun once the earlier sign-ins of the process are done: nothing of a failed
  // sign-in stays written, and a kill part-way leaves the earlier sign-in whole.
  QT_TRY(auto conn, saved(db::open_app_database()));
  QT_TRY(auto tx, saved(db::Transaction::begin(conn)));
  QT_TRY_VOID(write_setting(conn, "jwt_token", sealed, "Failed to store JWT"));
  QT_TRY_VOID(write_setting(conn, "backend_user_email", email, "Failed to store email"));
  QT_TRY(auto user, record_user_with_only_session(conn, email, name));
  QT_TRY_VOID(saved(tx.commit()));
  LOG_INFO(kSignInTarget, "💾 [AUTH] JWT stored in database");
  set_signed_in(state, user.id, std::string(token));
  LOG_INFO(kSignInTarget, "✅ [AUTH] User {} logged in successfully with JWT token", user.email);
  return user;
}

namespace {
std::string some_or_none(const std::optional<int64_t>& id) { return id ? fmt::format("Some({})", *id) : "None"; }

// Whether the token's "email" claim names someone other than the user of the row `user_id`. A
// token without that claim, or a user row that cannot be read, tells nothing: false.
bool token_names_another_user(db::Connection& conn, int64_t user_id, std::string_view token) {
  auto claims = token_payload(token);
  if (!claims || !claims->is_object()) return false;
  auto it = claims->find("email");
  if (it == claims->end() || !it->is_string()) return false;
  auto user = map_user_row(conn, user_id);
  if (!user) return false;
  return !same_email(it->get_ref<const std::string&>(), user->email);
}
}  // namespace

Result<std::optional<User>> restore_session(AuthState& state) {
  LOG_INFO(kSignInTarget, "🔄 [BACKEND_AUTH] restore_session called");
  LOG_INFO(kSignInTarget, "🔍 [BACKEND_AUTH] Current AuthState.current_user_id before restore: {}",
           some_or_none(state.current_user_id.get()));
  // One step with the sign-ins: the user and the token it restores belong to one sign-in.
  std::lock_guard order(state.order);
  auto conn = db::open_app_database();
  if (!conn) {
    LOG_ERROR(kSignInTarget, "❌ [BACKEND_AUTH] Failed to get database connection: {}", conn.error());
    return fail(conn.error());
  }
  // The session used last; between sessions of the same second, the one made last (the times
  // have whole seconds only, so overlapping sign-ins share them).
  constexpr const char* kSessionQuery =
      "SELECT user_id FROM user_sessions WHERE is_active = true ORDER BY last_accessed DESC, id DESC LIMIT 1";
  LOG_INFO(kSignInTarget, "🔍 [BACKEND_AUTH] Executing query: {}", kSessionQuery);
  Result<int64_t> user_id = fail("");
  {
    auto st = conn->prepare(kSessionQuery);
    if (!st) {
      LOG_ERROR(kSignInTarget, "❌ [BACKEND_AUTH] Failed to prepare statement: {}", st.error());
      return fail(st.error());
    }
    auto row = st->step();
    if (row && !*row) {
      LOG_INFO(kSignInTarget, "ℹ️ [BACKEND_AUTH] No active session found in database");
      LOG_INFO(kSignInTarget, "🔍 [BACKEND_AUTH] AuthState.current_user_id remains: {}",
               some_or_none(state.current_user_id.get()));
      return std::optional<User>{};
    }
    user_id = row ? db::int_column(*st, 0, "user_id") : Result<int64_t>(fail(row.error()));
  }  // the statement ends here, so that no read stays open beside the writes below
  if (!user_id) {
    LOG_ERROR(kSignInTarget, "❌ [BACKEND_AUTH] Database query error: {}", user_id.error());
    return std::optional<User>{};
  }
  int64_t u = *user_id;
  LOG_INFO(kSignInTarget, "✅ [BACKEND_AUTH] Found active session for user_id: {}", u);
  if (auto touched = conn->execute(
          "UPDATE user_sessions SET last_accessed = CURRENT_TIMESTAMP WHERE user_id = ?1 AND is_active = true", u);
      !touched) {
    LOG_ERROR(kSignInTarget, "❌ [BACKEND_AUTH] Failed to update last_accessed: {}", touched.error());
    // A data folder that cannot be written still lets its user back in to read.
    if (!conn->read_only()) return fail(touched.error());
  }
  // The user restored holds only the token stored for them below: whatever token was in memory
  // goes first, so that no moment has this user with another sign-in's token.
  state.jwt_token.set(std::nullopt);
  state.current_user_id.set(u);

  {
    QT_TRY(auto tokens, db::open_app_database());
    LOG_INFO(kSignInTarget, "🔍 [BACKEND_AUTH] Checking for stored JWT...");
    std::optional<std::string> stored;
    if (auto v = db::read_nonempty_setting(tokens, "jwt_token")) stored = std::move(*v);
    if (!stored) {
      LOG_INFO(kSignInTarget, "ℹ️ [BACKEND_AUTH] No JWT found in database");
    } else {
      LOG_INFO(kSignInTarget, "📦 [BACKEND_AUTH] Found JWT in database");
      auto token = read_stored_token(*stored);
      bool valid = token && is_jwt_valid(*token);
      if (valid && token_names_another_user(*conn, u, *token)) {
        // Left by a local sign-in of an earlier version over a backend one: the restored user is
        // local, and the token is nobody's to use any more.
        LOG_WARN(kSignInTarget, "⚠️ [BACKEND_AUTH] Stored JWT belongs to another user, clearing it");
        if (auto cleared = clear_sign_in_settings(tokens); !cleared)
          LOG_ERROR(kSignInTarget, "❌ [BACKEND_AUTH] Failed to clear the stored JWT: {}", cleared.error());
      } else if (valid) {
        state.jwt_token.set(*token);
        LOG_INFO(kSignInTarget, "🔑 [BACKEND_AUTH] JWT restored from database");
      } else {
        LOG_WARN(kSignInTarget, "⚠️ [BACKEND_AUTH] JWT is invalid/expired, clearing session");
        (void)clear_sign_in_settings(tokens);
        state.current_user_id.set(std::nullopt);
        (void)tokens.execute("UPDATE user_sessions SET is_active = false WHERE user_id = ?1", u);
        return std::optional<User>{};
      }
    }
  }
  auto user = map_user_row(*conn, u);
  if (!user) {
    LOG_ERROR(kSignInTarget, "❌ [BACKEND_AUTH] Failed to get user details: {}", user.error());
    return fail(user.error());
  }
  LOG_INFO(kSignInTarget, "📤 [BACKEND_AUTH] Returning user: {}", user->id);
  return std::optional<User>(std::move(*user));
}

Task<Result<Json>> fetch_global_servers(std::shared_ptr<AuthState> state) {
  LOG_INFO(kSignInTarget, "🌐 [AUTH] Fetching global servers");
  auto token = state->jwt_token.get();
  if (!token) co_return fail("Not authenticated");
  auto client = graphql::GraphQLClient::create();
  auto servers = co_await client.get_global_servers(std::move(*token));
  if (!servers) {
    LOG_ERROR(kSignInTarget, "❌ [AUTH] Failed to fetch global servers: {}", servers.error());
    co_return fail("Failed to fetch global servers: " + servers.error());
  }
  Json out = Json::array();
  for (const auto& s : *servers) out.push_back(s.to_json());
  co_return out;
}

Status log_desk_switch(AuthState& state, std::string_view desk_name, std::string_view desk_id) {
  auto user = state.current_user_id.get();
  if (!user) return fail("Not authenticated");
  QT_TRY(auto conn, db::open_app_database());
  auto count = [&](const char* sql) -> Result<int64_t> {
    QT_TRY(auto st, conn.prepare(sql));
    st.bind_all(*user, desk_id);
    QT_TRY_VOID(db::first_row(st));
    return db::int_column(st, 0, "COUNT(*)");
  };
  QT_TRY(int64_t conversations, count("SELECT COUNT(*) FROM conversations WHERE user_id = ?1 AND desk_id = ?2"));
  QT_TRY(int64_t messages, count("SELECT COUNT(*) FROM chat_message_items m\n"
                                 "JOIN conversations c ON m.conversation_id = c.id\n"
                                 "WHERE c.user_id = ?1 AND c.desk_id = ?2"));
  logging::log_desk_switched(desk_name, desk_id, static_cast<uint64_t>(conversations), messages);
  return {};
}

Status open_external_url(std::string_view url) {
  LOG_INFO(kSignInTarget, "🌐 [AUTH] Opening external URL: {}", redact_url(url));
  std::string lower(url.substr(0, 8));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return fail("Failed to open URL: only http and https addresses are opened");
  auto opened = opener::open_and_confirm(std::string(url));
  if (!opened) return fail("Failed to open URL: " + opened.error());
  return {};
}

}  // namespace quillora::account
