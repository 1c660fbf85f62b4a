/*
 * Runs the account commands against a fresh app and database and checks both their JSON answers
 * and the rows they leave behind. The fixture adds a fixed avatar address, the shared sign-in
 * state and a way to store key settings. Tests use ok for a command that must succeed and err for
 * the text of one that must fail. Several write rows or triggers with SQL first, to reach states
 * that the commands would not produce, and some set the user id in memory to stand for a sign-in
 * or a restart.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "account/user.hpp"
#include "chat/chat_fixture.hpp"
#include "account/auth_state.hpp"

using namespace quillora;
using quillora::testing::ChatApp;

namespace {
// Points the avatar service at a fixed address for the test's life.
struct AvatarBase {
  // The last argument replaces a value already set in the environment, so the expected addresses
  // do not depend on the machine.
  AvatarBase() { setenv("QUILLORA_AVATAR_URL", "https://avatars.test", 1); }
  ~AvatarBase() { unsetenv("QUILLORA_AVATAR_URL"); }
};
// The base is built before the members, so t is ready when auth is initialised. It also means that
// the avatar address is set after the app has started, and the tests rely on it being read later,
// when a user is returned.
struct AccountApp : ChatApp {
  AvatarBase avatar;
  std::shared_ptr<account::AuthState> auth = t.app->states().get<account::AuthState>();
  // Upserts, so a key can be set again within one test. "gemini" is stored under
  // gemini_api_key_vault_id. A failed ASSERT leaves only this helper, not the test that called it.
  void set_key(const std::string& provider, const std::string& value) {
    ASSERT_TRUE(db().execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                             "value = excluded.value",
                             provider + "_api_key_vault_id", value));
  }
};
}  // namespace

TEST(Account, OnboardingUserIsSignedInWithASession) {
  AccountApp a;
  EXPECT_EQ(a.ok("check_auth"), nullptr);
  // The spaces and capitals must come back unchanged in both fields, and the avatar seed is the
  // e-mail as it stands, without URL encoding.
  Json u = a.ok("create_onboarding_user", {{"name", " Ada "}, {"email", "Ada+Lovelace @Example.com"}});
  EXPECT_EQ(dump_json(u), R"({"id":1,"email":"Ada+Lovelace @Example.com","name":" Ada ","displayName":null,)"
                          R"("avatarUrl":"https://avatars.test/7.x/avataaars/svg?seed=Ada+Lovelace @Example.com",)"
                          R"("onboardingCompleted":false})");
  EXPECT_EQ(a.auth->current_user_id.get(), 1);
  // The same object must come from creation, check_auth and get_current_user.
  EXPECT_EQ(a.ok("check_auth"), u);
  EXPECT_EQ(a.ok("get_current_user"), u);
  auto c = a.db();
  auto st = c.prepare("SELECT session_token, is_active FROM user_sessions WHERE user_id = 1");
  ASSERT_TRUE(st && *st->step());
  // The token must be a version 4 UUID: the third group begins with 4 and the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(st->column_text(0),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(st->column_int(1), 1);
}

// A local user who signed out comes back with the same e-mail: the same user, with their desks'
// conversations, never a database error.
TEST(Account, AKnownEmailContinuesAsItsUser) {
  AccountApp a;
  Json first = a.ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  // The display name and the finished onboarding are set before the logout, so the later answer
  // can show that they were kept.
  EXPECT_EQ(a.ok("update_user_display_name", {{"displayName", "Countess"}}), nullptr);
  EXPECT_EQ(a.ok("complete_onboarding"), nullptr);
  ASSERT_TRUE(a.db().execute_batch("INSERT INTO desks (id, name, category, integrations) VALUES ('d', 'D', 'Work', '[]')"));
  Json conversation = a.ok("create_conversation_for_desk", {{"deskId", "d"}});
  EXPECT_EQ(a.ok("logout"), nullptr);
  EXPECT_EQ(a.err("get_conversations_for_desk", {{"deskId", "d"}}), "Not authenticated");

  // The name given this time must be ignored: the answer still says "Ada".
  Json again = a.ok("create_onboarding_user", {{"name", "Someone else"}, {"email", "ada@example.com"}});
  EXPECT_EQ(dump_json(again), R"({"id":1,"email":"ada@example.com","name":"Ada","displayName":"Countess",)"
                              R"("avatarUrl":"https://avatars.test/7.x/avataaars/svg?seed=ada@example.com",)"
                              R"("onboardingCompleted":true})");
  EXPECT_EQ(a.auth->current_user_id.get(), first["id"].get<int64_t>());
  // Onboarding is complete, but this test stores no provider key, so that is the step still
  // missing.
  EXPECT_EQ(a.ok("check_onboarding_status"), "needsApiKeys");
  Json list = a.ok("get_conversations_for_desk", {{"deskId", "d"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], conversation["id"]);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 1);
  // The logout closed the first session and the return opened another, so exactly one may be
  // active.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions WHERE user_id = 1 AND is_active"), 1);
  // A restart brings the same user back.
  a.auth->current_user_id.set(std::nullopt);
  // Only the id in memory was cleared, without a logout, so the active session row is still there
  // to restore from.
  EXPECT_EQ(a.ok("restore_session"), again);
  // Another e-mail is another user.
  EXPECT_EQ(a.ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.org"}})["id"], 2);
}

// An address typed in another letter case, or with white space around it, is the same person: they
// continue as the user first made, spelled as first stored, with their conversations.
TEST(Account, EmailsCompareTrimmedAndCaseFolded) {
  // The escapes cover no-break and ideographic spaces at the ends, umlauts in both cases, and a
  // Greek name ending in final sigma, which case folding maps to the same letter as the capital.
  // The last two rows must stay apart: a shorter domain, and a space inside the address, which
  // trimming does not remove.
  struct Case {
    const char* stored;
    const char* typed;
    bool same;
  } cases[] = {
      {"user@example.com", "USER@example.com", true},
      {"User@Example.com", "  user@EXAMPLE.COM\t", true},
      {"user@example.com", "\u00a0user@example.com\u3000", true},  // the page's trim() cuts these too
      {"\u00c4da@b\u00fccher.de", "\u00e4DA@B\u00dcCHER.DE", true},
      {"\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03b1\u03c2@mail.gr", "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u0391\u03a3@MAIL.GR", true},
      {"user@example.com", "user@example.co", false},
      {"user@example.com", "us er@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new app for each row, so the user count is exactly 1 or 2 and no earlier address can
    // match.
    AccountApp a;
    std::string stored = c.stored, typed = c.typed;
    Json first = a.ok("create_onboarding_user", {{"name", "First"}, {"email", stored}});
    ASSERT_TRUE(a.db().execute_batch("INSERT INTO desks (id, name, category, integrations) VALUES ('d', 'D', 'Work', '[]')"));
    Json conversation = a.ok("create_conversation_for_desk", {{"deskId", "d"}});
    EXPECT_EQ(a.ok("logout"), nullptr);
    Json again = a.ok("create_onboarding_user", {{"name", "Second"}, {"email", typed}});
    EXPECT_EQ(again["id"] == first["id"], c.same);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), c.same ? 1 : 2);
    // For a different person the rest does not apply: the conversation belongs to the first user.
    if (!c.same) continue;
    // Full equality also proves that the name "Second" was not taken over.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again["email"], stored);
    Json list = a.ok("get_conversations_for_desk", {{"deskId", "d"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], conversation["id"]);
  }
}

// Two users stored before addresses were compared so, differing only in case: each stays, each is
// reached by its own spelling, and any other spelling continues as the one made first.
TEST(Account, UsersStoredTwiceInDifferentCaseStayReachable) {
  AccountApp a;
  // Inserted with SQL, because the command would continue as user 4 instead of adding the second
  // spelling.
  ASSERT_TRUE(a.db().execute_batch(
      "INSERT INTO users (id, email, name) VALUES (4, 'user@example.com', 'First'), (9, 'USER@example.com', 'Second')"));
  struct Case {
    const char* typed;
    int64_t id;
  } cases[] = {{"user@example.com", 4}, {"USER@example.com", 9}, {"User@Example.com", 4}, {" USER@example.com ", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(a.ok("create_onboarding_user", {{"name", "X"}, {"email", c.typed}})["id"], c.id);
    // There is no logout between the rows, so each call must also switch the signed-in user.
    EXPECT_EQ(a.auth->current_user_id.get(), c.id);
  }
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 2);
}

TEST(Account, FailedOnboardingStepsSayWhatFailedInPlainWords) {
  AccountApp a;
  // The shared end of all three messages. The texts raised by the triggers must not show through.
  const std::string plain = ": the database on this computer could not be written. Please try again.";
  // A session that cannot be written takes the new user row with it.
  ASSERT_TRUE(a.db().execute_batch(
      "CREATE TRIGGER no_sessions BEFORE INSERT ON user_sessions BEGIN SELECT RAISE(ABORT, 'no sessions'); END"));
  EXPECT_EQ(a.err("create_onboarding_user", {{"name", "Bob"}, {"email", "bob@example.com"}}),
            "Failed to create the local user" + plain);
  // No user row may remain: the insert into users came before the failing session and has to be
  // undone with it.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(a.auth->current_user_id.get(), std::nullopt);
  ASSERT_TRUE(a.db().execute_batch("DROP TRIGGER no_sessions"));
  // With the trigger gone the same address works, and the two commands below get the signed-in
  // user they need.
  a.ok("create_onboarding_user", {{"name", "Bob"}, {"email", "bob@example.com"}});
  ASSERT_TRUE(a.db().execute_batch(
      "CREATE TRIGGER no_edits BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'no edits'); END"));
  EXPECT_EQ(a.err("update_user_display_name", {{"displayName", "B"}}), "Failed to save the display name" + plain);
  EXPECT_EQ(a.err("complete_onboarding"), "Failed to save the onboarding progress" + plain);
}

TEST(Account, CurrentUserReadsTheRowStrictlyAndBuildsTheAvatar) {
  AccountApp a;
  auto c = a.db();
  // The stored avatar address must not appear in the answer, which builds its own from the e-mail,
  // and the 2 must read as true.
  ASSERT_TRUE(c.execute_batch("INSERT INTO users (id, email, name, display_name, avatar_url, onboarding_completed) "
                              "VALUES (7, 'x@y.z', 'X', 'Dee', 'https://elsewhere/img.png', 2)"));
  a.auth->current_user_id.set(7);
  EXPECT_EQ(dump_json(a.ok("get_current_user")),
            R"({"id":7,"email":"x@y.z","name":"X","displayName":"Dee",)"
            R"("avatarUrl":"https://avatars.test/7.x/avataaars/svg?seed=x@y.z","onboardingCompleted":true})");
  // A text that is no number stays text in SQLite even in an integer column, so the strict read
  // fails. check_auth then answers null, as if nobody were signed in, instead of an error.
  ASSERT_TRUE(c.execute_batch("UPDATE users SET onboarding_completed = 'yes'"));
  EXPECT_EQ(a.ok("check_auth"), nullptr);
  a.auth->current_user_id.set(8);  // no such row
  EXPECT_EQ(a.ok("check_auth"), nullptr);
}

TEST(Account, OnboardingStatusDecisions) {
  struct Case {
    const char* what;
    std::optional<std::string> display_name;
    int completed;
    std::vector<std::pair<std::string, std::string>> keys;
    const char* status;
  };
  // Without a display name and with completed at 0, the answer is full onboarding even when a key
  // exists. Once either is there, a non-empty key setting decides: ("Ada", 0, gemini) is complete,
  // while two settings cleared to empty text count as no key. An empty display name counts as
  // present, and any non-zero number, such as 3, as completed.
  const Case cases[] = {
      {"new user", std::nullopt, 0, {}, "needsFullOnboarding"},
      {"new user with key", std::nullopt, 0, {{"anthropic", "v1"}}, "needsFullOnboarding"},
      {"name, gemini key", "Ada", 0, {{"gemini", "v2"}}, "onboardingComplete"},
      {"empty name counts", "", 0, {{"openai", "v3"}}, "onboardingComplete"},
      {"name, no key", "Ada", 0, {}, "needsApiKeys"},
      {"completed, keys cleared", std::nullopt, 1, {{"anthropic", ""}, {"gemini", ""}}, "needsApiKeys"},
      {"completed with key", std::nullopt, 3, {{"openai", "v"}}, "onboardingComplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccountApp a;
    // sign_in supplies the user row, which the update then brings into the state of the case.
    int64_t id = a.t.sign_in();
    ASSERT_TRUE(a.db().execute("UPDATE users SET display_name = ?1, onboarding_completed = ?2 WHERE id = ?3",
                               c.display_name, c.completed, id));
    for (auto& [p, v] : c.keys) a.set_key(p, v);
    EXPECT_EQ(a.ok("check_onboarding_status"), c.status);
  }
}

TEST(Account, ProfileCommandsNeedAUser) {
  AccountApp a;
  for (const char* cmd : {"check_onboarding_status", "complete_onboarding"}) EXPECT_EQ(a.err(cmd), "Not authenticated");
  EXPECT_EQ(a.err("update_user_display_name", {{"displayName", "x"}}), "Not authenticated");

  a.auth->current_user_id.set(99);  // signed in, row gone
  // Reading needs the row and fails without it, whereas the two updates below match no row and
  // still succeed.
  EXPECT_EQ(a.err("check_onboarding_status"), "Query returned no rows");
  EXPECT_EQ(a.ok("update_user_display_name", {{"displayName", "x"}}), nullptr);
  EXPECT_EQ(a.ok("complete_onboarding"), nullptr);

  int64_t id = a.t.sign_in();
  // The display name is stored with its outer spaces, as the check below shows.
  EXPECT_EQ(a.ok("update_user_display_name", {{"displayName", "  Ada L. "}}), nullptr);
  EXPECT_EQ(a.ok("complete_onboarding"), nullptr);
  // Repeated on purpose: completing twice must succeed and leave the flag true.
  EXPECT_EQ(a.ok("complete_onboarding"), nullptr);
  Json u = a.ok("get_current_user");
  EXPECT_EQ(u["id"], id);
  EXPECT_EQ(u["displayName"], "  Ada L. ");
  EXPECT_EQ(u["onboardingCompleted"], true);
}

TEST(Account, LogoutEndsTheSignInEverywhere) {
  AccountApp a;
  Json u = a.ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  // Set directly, so that the check after logout sees a token being cleared and not one that was
  // never there.
  a.auth->jwt_token.set("token");
  auto c = a.db();
  // User 50 has an active session of their own, to show that logout is limited to the current
  // user, and the five settings give it stored values to clear.
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO users (id, email, name) VALUES (50, 'o@x', 'O');"
      "INSERT INTO user_sessions (user_id, session_token, is_active) VALUES (50, 'other', 1);"
      "INSERT INTO app_settings (key, value) VALUES ('jwt_token', 'j'), ('backend_user_id', 'b'), "
      "('backend_user_email', 'e'), ('organization_id', 'o'), ('organization_name', 'n');"));
  EXPECT_EQ(a.ok("logout"), nullptr);
  EXPECT_EQ(a.auth->current_user_id.get(), std::nullopt);
  EXPECT_EQ(a.auth->jwt_token.get(), std::nullopt);
  // The rows must remain with empty values; had they been deleted, this count would be 0, not 5.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM app_settings WHERE key IN ('jwt_token', 'backend_user_id', "
                    "'backend_user_email', 'organization_id', 'organization_name') AND value = ''"),
            5);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions WHERE user_id = 1 AND is_active"), 0);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions WHERE user_id = 50 AND is_active"), 1);
  // Logout ends sessions but removes no user.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 2);
  // A second logout, with nobody signed in, must succeed as well.
  EXPECT_EQ(a.ok("logout"), nullptr);
  EXPECT_EQ(a.ok("check_auth"), nullptr);
}
