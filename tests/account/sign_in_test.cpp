/*
 * Runs the sign-in, restore and sign-out commands against a mocked backend and the app database. A
 * test typically sets the backend's answer, calls a command, and compares its reply with the
 * in-memory sign-in and the stored settings and session rows. Clearing the memory and calling
 * `restore_session` then shows what a restart would bring back. The rule behind the larger tests
 * is that user, token and session belong to one sign-in, and that a failed step leaves the earlier
 * sign-in standing; triggers that abort an insert provide the failing writes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "account/auth_state.hpp"
#include "account/backend_token.hpp"
#include "account/sign_in.hpp"
#include "chat/chat_fixture.hpp"
#include "support/backend_mock.hpp"
#include "support/message_log_capture.hpp"
#include "support/token_signer.hpp"
#include "vault/credential_vault.hpp"

using namespace quillora;
namespace qtest = quillora::testing;
using quillora::testing::auth_envelope;
using quillora::testing::BackendMock;
using quillora::testing::ChatApp;
using quillora::testing::TokenSigner;
using quillora::testing::unix_now;
using quillora::testing::unsigned_token;

namespace {
// The variable is set after the base class has built the app, so the avatar address must be read
// when it is used. The destructor removes it because the environment outlives the test.
struct SignInApp : ChatApp {
  SignInApp() { setenv("QUILLORA_AVATAR_URL", "https://avatars.test", 1); }
  ~SignInApp() { unsetenv("QUILLORA_AVATAR_URL"); }
  BackendMock backend;
  // The same object the commands work on, so a test can both observe the in-memory sign-in and
  // alter it.
  std::shared_ptr<account::AuthState> auth = t.app->states().get<account::AuthState>();

  // A missing row and a NULL value both give nullopt. An emptied setting gives an empty string
  // instead, and the tests rely on that difference after a sign-in has ended.
  std::optional<std::string> setting(const std::string& key) {
    auto c = db();
    auto st = c.prepare("SELECT value FROM app_settings WHERE key = ?1");
    st->bind(1, key);
    if (!*st->step()) return std::nullopt;
    return st->column_optional_text(0);
  }
  // A fatal assertion in a helper returns from the helper alone; the test that called it goes on,
  // marked as failed.
  void put_setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
  }
  // The sessions of a user as (token, active) pairs.
  std::vector<std::pair<std::string, bool>> sessions(int64_t user) {
    // The connection is kept in a local variable so that it lives as long as the statement reading
    // from it. Ordering by id lists the sessions as they were made.
    auto c = db();
    auto st = c.prepare("SELECT session_token, is_active FROM user_sessions WHERE user_id = ?1 ORDER BY id");
    st->bind(1, user);
    std::vector<std::pair<std::string, bool>> out;
    while (*st->step()) out.emplace_back(st->column_text(0), st->column_int(1) != 0);
    return out;
  }
  // A restart: the in-memory sign-in is gone, the database stays.
  void restart() {
    // The app object itself stays the same; just the user and the token are cleared, so
    // `restore_session` has to find both in the database.
    auth->current_user_id.set(std::nullopt);
    auth->jwt_token.set(std::nullopt);
  }
};

// A missing first name leaves the key out, while a missing last name is sent as null, so the
// sign-in meets both forms of an absent value. The id is fixed at `b-7`, which later checks look
// for.
Json backend_user(const std::string& email, std::optional<std::string> first, std::optional<std::string> last,
                  bool with_org = false) {
  Json u = {{"id", "b-7"}, {"email", email}, {"role", "member"}};
  if (first) u["firstName"] = *first;
  u["lastName"] = last ? Json(*last) : Json(nullptr);
  if (with_org) u["organization"] = {{"id", "o-1"}, {"name", "Org"}};
  return u;
}

// An unreadable value comes back as a marker with the vault's error, so a failed comparison prints
// the reason.
std::string opened_token(const std::string& stored) {
  auto v = vault::CredentialVault::open();
  auto t = v->open_text(stored);
  return t ? *t : "<unreadable: " + t.error() + ">";
}

// The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
}  // namespace

TEST(PasswordSignIn, RecordsUserSessionProtectedTokenAndAuthState) {
  SignInApp a;
  // Stored in advance to show what a sign-in without an organisation does to it.
  a.put_setting("organization_id", "old-org");
  a.backend.reply(200, auth_envelope("desktopLogin", "h.p.s", backend_user("Ada@Example.com", "Ada", "Lovelace")));
  Json u = a.ok("login", {{"email", "ada@example.com"}, {"password", "pw"}});
  // Compared as text, so the order of the keys counts too. The e-mail has the backend's spelling,
  // not the one typed at the login.
  EXPECT_EQ(dump_json(u), R"({"id":1,"email":"Ada@Example.com","name":"Ada Lovelace","displayName":"Ada Lovelace",)"
                          R"("avatarUrl":"https://avatars.test/7.x/avataaars/svg?seed=Ada@Example.com",)"
                          R"("onboardingCompleted":false})");
  EXPECT_EQ(a.auth->current_user_id.get(), 1);
  EXPECT_EQ(a.auth->jwt_token.get(), "h.p.s");
  auto stored = a.setting("jwt_token");
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, "h.p.s");
  // The stored text differs from the token, yet the vault turns it back into the token, so it is
  // protected and still usable after a restart.
  EXPECT_EQ(opened_token(*stored), "h.p.s");
  EXPECT_EQ(a.setting("backend_user_id"), "b-7");
  // A password sign-in stores the backend's user id but not its e-mail; a token sign-in does the
  // opposite.
  EXPECT_EQ(a.setting("backend_user_email"), std::nullopt);
  EXPECT_EQ(a.setting("organization_id"), "old-org");  // no organisation: left as it was
  // The sign-in that creates the user leaves `last_login` empty; the second one fills it.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users WHERE last_login IS NULL"), 1);
  auto s = a.sessions(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(std::regex_match(s[0].first, kUuid));

  // A second sign-in renews the row and leaves exactly one active session; other users keep theirs.
  ASSERT_TRUE(a.db().execute_batch(
      "INSERT INTO users (id, email, name) VALUES (9, 'x@y.z', 'X');"
      "INSERT INTO user_sessions (user_id, session_token, is_active) VALUES (9, 'other', true);"
      "UPDATE users SET display_name = 'Countess', onboarding_completed = 1 WHERE id = 1"));
  a.backend.reply(200, auth_envelope("desktopLogin", "h.p.t", backend_user("Ada@Example.com", std::nullopt, std::nullopt, true)));
  // The typed e-mail goes to the backend as a credential; the local user is chosen by the e-mail
  // in the backend's answer.
  u = a.ok("login", {{"email", "whatever"}, {"password", "pw"}});
  EXPECT_EQ(u["name"], "Ada");
  EXPECT_EQ(u["displayName"], "Countess");
  EXPECT_EQ(u["onboardingCompleted"], true);
  EXPECT_EQ(a.setting("organization_id"), "o-1");
  EXPECT_EQ(a.setting("organization_name"), "Org");
  s = a.sessions(1);
  ASSERT_EQ(s.size(), 2u);
  // The rows come in the order they were made, so the first is the earlier session, now ended but
  // not deleted.
  EXPECT_FALSE(s[0].second);
  EXPECT_TRUE(s[1].second);
  EXPECT_NE(s[0].first, s[1].first);
  EXPECT_EQ(a.sessions(9), (std::vector<std::pair<std::string, bool>>{{"other", true}}));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users WHERE id = 1 AND last_login IS NOT NULL"), 1);
}

TEST(PasswordSignIn, DisplayNameRule) {
  // First and last name are joined by a space, and one alone is used as it is. Without either, the
  // e-mail is cut at its first `@`, so `ada@b@c` gives `ada`; an e-mail without `@` is used whole.
  struct Case {
    std::optional<std::string> first, last;
    std::string email, name;
  } cases[] = {
      {"Ada", "Lovelace", "a@b", "Ada Lovelace"}, {"Ada", std::nullopt, "a@b", "Ada"},
      {std::nullopt, "Lovelace", "a@b", "Lovelace"}, {std::nullopt, std::nullopt, "ada@b@c", "ada"},
      {std::nullopt, std::nullopt, "no-at", "no-at"}, {std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::backend_display_name({"id", c.email, c.first, c.last, "r", std::nullopt}), c.name) << c.email;
}

TEST(PasswordSignIn, EveryFailureIsInvalidCredentialsAndWritesNothing) {
  SignInApp a;
  // No such user is stored; the number is a marker that must still be in memory after the failed
  // sign-ins.
  a.auth->current_user_id.set(5);
  // A refusal in a 200 answer, a server error and an unreadable body all end in the same message,
  // so the caller cannot tell them apart.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {200, R"({"data":null,"errors":[{"message":"Wrong password"}]})"}, {500, "oops"}, {200, "not json"}}) {
    a.backend.reply(status, body);
    EXPECT_EQ(a.err("login", {{"email", "a@b.c"}, {"password", "x"}}), "Invalid email or password");
  }
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions"), 0);
  // An emptied row would be acceptable here, so only a value that is not empty counts.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM app_settings WHERE key = 'jwt_token' AND value != ''"), 0);
  EXPECT_EQ(a.auth->current_user_id.get(), 5);
  EXPECT_EQ(a.auth->jwt_token.get(), std::nullopt);
  // A failed user write leaves the earlier sign-in in memory.
  ASSERT_TRUE(a.db().execute_batch(
      "CREATE TRIGGER no_users BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'no users'); END"));
  // The backend accepts this sign-in, so the error comes from the blocked insert and has a text of
  // its own.
  a.backend.reply(200, auth_envelope("desktopLogin", "h.p.s", backend_user("n@b.c", "N", std::nullopt)));
  EXPECT_EQ(a.err("login", {{"email", "n@b.c"}, {"password", "x"}}),
            "Failed to save the sign-in: the database on this computer could not be written. Please try again.");
  EXPECT_EQ(a.auth->current_user_id.get(), 5);
  // A missing argument is reported by name, before any credentials are judged.
  EXPECT_EQ(a.err("login", {{"email", "n@b.c"}}),
            "invalid args `password` for command `login`: command login missing required key password");
}

TEST(TokenSignIn, SignedTokensOnly) {
  SignInApp a;
  // Building a signer also installs its public key as the one the app verifies with, unless
  // `install` is false.
  TokenSigner signer;
  int64_t later = unix_now() + 86'400 * 30;
  std::string good = signer.sign({{"email", "t@k.n"}, {"name", "Tee"}, {"exp", later}});
  Json u = a.ok("login_with_token", {{"token", good}});
  EXPECT_EQ(u["email"], "t@k.n");
  EXPECT_EQ(u["name"], "Tee");
  EXPECT_EQ(a.auth->jwt_token.get(), good);
  EXPECT_EQ(opened_token(*a.setting("jwt_token")), good);
  // The e-mail comes from the token's own claim. There is no backend id to store, so that setting
  // stays absent.
  EXPECT_EQ(a.setting("backend_user_email"), "t@k.n");
  EXPECT_EQ(a.setting("backend_user_id"), std::nullopt);
  // Kept to show later that the refused tokens did not change who is signed in.
  int64_t signed_in = *a.auth->current_user_id.get();

  // Signs correctly, but with a key the app was never given.
  TokenSigner stranger(TokenSigner::Kind::Ed25519, /*install=*/false);
  std::string tampered = good;
  // The last base64url character may carry spare bits that do not count, so one further in is
  // changed. `A` becomes `B` and anything else becomes `A`, so the signature always differs.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // `error` is the start of the message, because some messages end with a parser's own text. The
  // cases go from the shape of the token through its decoding and signature to its claims. In the
  // third, the `=` (character 61) follows 20 valid characters, hence offset 20: padding is not
  // accepted.
  struct Case {
    std::string token;
    std::string error;
  } cases[] = {
      {"a.b", "Invalid token format"},
      {"a.b.c.d", "Invalid token format"},
      {"e30.eyJlbWFpbCI6ImFAYiJ9=.c", "Failed to decode token: Invalid symbol 61, offset 20."},
      {"e30." + quillora::base64url::encode("\xff") + ".c", "Invalid token payload: "},
      {"e30." + quillora::base64url::encode("{nope") + ".c", "Failed to parse token payload: "},
      {stranger.sign({{"email", "x@y"}}), "Invalid token: signature verification failed"},
      {tampered, "Invalid token: signature verification failed"},
      {unsigned_token(R"({"email":"x@y"})"), "Invalid token: signature algorithm none is not accepted"},
      {signer.sign({{"email", "x@y"}, {"exp", unix_now() - 5}}), "Invalid token: expired"},
      {signer.sign({{"email", "x@y"}, {"nbf", unix_now() + 3600}}), "Invalid token: not valid yet"},
      {signer.sign({{"email", "x@y"}, {"nbf", "soon"}}), "Invalid token: unreadable not-before claim"},
      {signer.sign_with_header({{"email", "x@y"}}, {{"crit", {"exp"}}}),
       "Invalid token: critical header parameters are not understood"},
      {signer.sign_with_header({{"email", "x@y"}}, {{"crit", {"urn:example:policy"}}, {"urn:example:policy", 1}}),
       "Invalid token: critical header parameters are not understood"},
      {signer.sign(Json::array({1})), "Token missing email"},
      {signer.sign({{"email", 5}}), "Token missing email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    std::string e = a.err("login_with_token", {{"token", c.token}});
    EXPECT_TRUE(e.starts_with(c.error)) << e;
  }
  // The refused tokens were tried while someone was signed in, and that sign-in must be untouched:
  // same token, same user, no new row.
  EXPECT_EQ(a.auth->jwt_token.get(), good);
  EXPECT_EQ(a.auth->current_user_id.get(), signed_in);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 1);

  // An RSA key signs too; name falls back to firstName, then the e-mail.
  TokenSigner rsa(TokenSigner::Kind::Rsa);
  // The token has no expiry and is still accepted; the expiry is checked here only when the claim
  // is present.
  Json r = a.ok("login_with_token", {{"token", rsa.sign({{"email", "r@s.a"}, {"firstName", "Ron"}})}});
  EXPECT_EQ(r["name"], "Ron");
  // A name that is not a string is ignored, and with no first name the part of the e-mail before
  // the `@` is used.
  r = a.ok("login_with_token", {{"token", rsa.sign({{"email", "q@s.a"}, {"name", 3}})}});
  EXPECT_EQ(r["name"], "q");
  // A token valid from a moment ago, or from a moment ahead of a slightly slower clock, is taken.
  for (int64_t nbf : {unix_now() - 30, unix_now() + 5})
    EXPECT_EQ(a.ok("login_with_token", {{"token", rsa.sign({{"email", "n@b.f"}, {"nbf", nbf}})}})["email"], "n@b.f");
}

TEST(TokenSignIn, NoConfiguredKeyRefusesEveryToken) {
  SignInApp a;
  TokenSigner signer(TokenSigner::Kind::Ed25519, /*install=*/false);
  // Clears a key that an earlier signer may have installed, since the environment is shared by the
  // tests of one process.
  unsetenv("QUILLORA_AUTH_TOKEN_PUBKEY");
  // The signature itself is sound; without a key to check it against, the token is refused rather
  // than accepted unchecked.
  EXPECT_EQ(a.err("login_with_token", {{"token", signer.sign({{"email", "a@b"}})}}),
            "Invalid token: no token verification key is configured");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 0);
}

TEST(ExpiryCheck, OnlyAFutureIntegerExpCounts) {
  int64_t now = unix_now();
  // The claim must be an integer that fits in signed 64 bits and lies in the future.
  // 9223372036854775807 is the largest that fits, and one more is refused. Fractions, strings,
  // null, a missing claim and a payload that is not an object count as expired.
  struct Case {
    std::string payload;
    bool valid;
  } cases[] = {
      {fmt::format(R"({{"exp":{}}})", now + 3600), true},
      {fmt::format(R"({{"exp":{}}})", now + 2 * 86'400), true},
      {fmt::format(R"({{"exp":{}}})", now - 1), false},
      {fmt::format(R"({{"exp":{}}})", now - 10), false},
      {R"({"exp":9223372036854775807})", true},
      {R"({"exp":-9223372036854775808})", false},  // too far back to compute in 64 bits
      {R"({"exp":9223372036854775808})", false},
      {R"({"exp":1.7e9})", false},
      {R"({"exp":"9999999999"})", false},
      {R"({"exp":null})", false},
      {R"({})", false},
      {R"([1])", false},
  };
  // The tokens are unsigned, so this function judges the expiry alone and says nothing about who
  // issued the token.
  for (const auto& c : cases) EXPECT_EQ(account::is_jwt_valid(unsigned_token(c.payload)), c.valid) << c.payload;
  // Two parts instead of three: a malformed token counts as not valid and raises no error.
  EXPECT_FALSE(account::is_jwt_valid("a.b"));
  EXPECT_FALSE(account::is_jwt_valid("e30.eyJleHAiOjF9=.c"));  // padding
}

TEST(SessionRestore, KeepsAValidSignInAndEndsAnExpiredOne) {
  SignInApp a;
  EXPECT_EQ(a.ok("restore_session"), nullptr);  // nobody yet
  std::string valid = unsigned_token(fmt::format(R"({{"exp":{}}})", unix_now() + 86'400 * 10));
  a.backend.reply(200, auth_envelope("desktopLogin", valid, backend_user("ada@b.c", "Ada", std::nullopt, true)));
  // Kept whole, because a restore must return the same user object as the sign-in did.
  Json u = a.ok("login", {{"email", "ada@b.c"}, {"password", "pw"}});

  a.restart();
  EXPECT_EQ(a.ok("restore_session"), u);
  EXPECT_EQ(a.auth->current_user_id.get(), u["id"].get<int64_t>());
  EXPECT_EQ(a.auth->jwt_token.get(), valid);

  // A token stored in plain text by an earlier version is still read.
  a.put_setting("jwt_token", valid);
  a.restart();
  EXPECT_EQ(a.ok("restore_session"), u);
  EXPECT_EQ(a.auth->jwt_token.get(), valid);

  // Expired, or unreadable: the stored sign-in ends, in memory too.
  for (std::string stored : {*account::protect_token(unsigned_token(fmt::format(R"({{"exp":{}}})", unix_now()))),
                             std::string("bm90IGEgc2VhbGVkIHRva2Vu")}) {
    // The first value expires in the very second it is made, and that already counts as expired.
    // The second cannot be opened as a protected token and is no token itself.
    a.put_setting("jwt_token", stored);
    // The round before has ended the sessions, so they are made active again; otherwise the second
    // round would find no session and never reach the token.
    ASSERT_TRUE(a.db().execute("UPDATE user_sessions SET is_active = true WHERE user_id = ?1", u["id"].get<int64_t>()));
    a.restart();
    // Set after the restart, so the check below shows that the restore clears the memory itself
    // rather than finding it empty.
    a.auth->jwt_token.set("left over");
    EXPECT_EQ(a.ok("restore_session"), nullptr);
    EXPECT_EQ(a.auth->current_user_id.get(), std::nullopt);
    EXPECT_EQ(a.auth->jwt_token.get(), std::nullopt);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions WHERE is_active = true"), 0);
    // The four settings are emptied and their rows stay, hence a count of 4 and not of 0.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM app_settings WHERE key IN ('jwt_token', 'backend_user_id', "
                      "'organization_id', 'organization_name') AND value = ''"),
              4);
    // With the session ended, a second restore finds nobody and is not an error.
    EXPECT_EQ(a.ok("restore_session"), nullptr);
  }
}

TEST(SessionRestore, LocalUserWithoutTokenAndLogout) {
  SignInApp a;
  // A local user never gets a token, so the restore must succeed on the active session alone.
  Json u = a.ok("create_onboarding_user", {{"name", "Lo"}, {"email", "lo@cal"}});
  a.restart();
  EXPECT_EQ(a.ok("restore_session"), u);
  EXPECT_EQ(a.auth->jwt_token.get(), std::nullopt);
  a.ok("restore_session");
  EXPECT_EQ(a.ok("logout"), nullptr);
  a.restart();
  // The sign-out ended the stored session, not just the sign-in in memory, so nothing comes back.
  EXPECT_EQ(a.ok("restore_session"), nullptr);
}

TEST(GlobalServers, NeedsATokenAndSendsIt) {
  SignInApp a;
  EXPECT_EQ(a.err("fetch_global_servers"), "Not authenticated");
  // The missing token is noticed before a request is made.
  EXPECT_TRUE(a.backend.requests().empty());
  // Set in memory alone: the command takes its token from there and not from the stored settings.
  a.auth->jwt_token.set("tok");
  a.backend.reply(401, R"({"errors":[{"message":"Token expired"}]})");
  // The message in the body is reported even though the status is 401.
  EXPECT_EQ(a.err("fetch_global_servers"), "Failed to fetch global servers: Token expired");
  EXPECT_EQ(a.backend.requests().back().authorization, "Bearer tok");
  a.backend.reply(500, "<html>down</html>");
  // Only the start is compared, because the rest is the text of the parser.
  EXPECT_TRUE(a.err("fetch_global_servers").starts_with("Failed to fetch global servers: Invalid response: "));
  a.backend.reply(200, R"({"data":null,"errors":[]})");
  // An answer with neither data nor errors is a failure of its own and is not taken for an empty
  // list.
  EXPECT_EQ(a.err("fetch_global_servers"), "Failed to fetch global servers: No data returned");
  a.backend.reply(200, R"({"data":{"globalServers":[]},"errors":[]})");
  EXPECT_EQ(a.ok("fetch_global_servers"), Json::array());
  // References are decoded in the raw text before it is read.
  a.backend.reply(200, R"({"data":{"globalServers":[{"id":"1","name":"A &amp; B","description":"caf&eacute;",)"
                       R"("category":"c","status":"s","projectId":"p","organizationId":"o","createdBy":"b",)"
                       R"("createdAt":"t","updatedAt":"u","npmPackageName":"n","npmVersion":"v","templateId":"t",)"
                       R"("toolsInfo":{"count":0,"summary":"","list":[]},"config":{"z":1,"a":null}}]}})");
  Json list = a.ok("fetch_global_servers");
  ASSERT_EQ(list.size(), 1u);
  // `&amp;` becomes `&`, and `&eacute;` becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(list[0]["name"], "A & B");
  EXPECT_EQ(list[0]["description"], "caf\xC3\xA9");
  // The keys arrive as `z`, `a` and are written out in sorted order.
  EXPECT_EQ(dump_json(list[0]["config"]), R"({"a":null,"z":1})");
  EXPECT_EQ(list[0]["tallisenMetadata"], nullptr);
  EXPECT_EQ(list[0]["tags"], nullptr);
}

TEST(AccountUtilities, DeskSwitchCountsOnlyTheUsersItems) {
  SignInApp a;
  EXPECT_EQ(a.err("log_desk_switch", {{"deskName", "D"}, {"deskId", "d"}}), "Not authenticated");
  int64_t me = a.t.sign_in();
  ASSERT_TRUE(a.db().execute_batch(
      "INSERT INTO users (id, email, name) VALUES (50, 'o@t.h', 'O');"
      "INSERT INTO desks (id, name, category, integrations) VALUES ('d', 'D', 'Work', '[]');"));
  // Both conversations lie on the same desk, one of the signed-in user and one of user 50, so a
  // count by desk alone would give 2.
  ASSERT_TRUE(a.db().execute("INSERT INTO conversations (id, title, user_id, desk_id) VALUES (1, 't', ?1, 'd'), "
                             "(2, 't', 50, 'd')", me));
  // Two items belong to the user's conversation and one to the other user's. The tool execution
  // counts as a message too, so 2 is expected.
  ASSERT_TRUE(a.db().execute_batch(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
      "('i1', 1, 'user', 1), ('i2', 1, 'tool_execution', 2), ('i3', 2, 'user', 1)"));
  qtest::MessageLogCapture logs;
  EXPECT_EQ(a.ok("log_desk_switch", {{"deskName", "D"}, {"deskId", "d"}}), nullptr);
  // An unknown desk is no error; it is logged under the given name with zero counts.
  EXPECT_EQ(a.ok("log_desk_switch", {{"deskName", "No such"}, {"deskId", "zzz"}}), nullptr);
  EXPECT_TRUE(logs.contains("🏢 Switched to \"D\" (1 conversations, 2 messages)"));
  EXPECT_TRUE(logs.contains("🏢 Switched to \"No such\" (0 conversations, 0 messages)"));
  EXPECT_FALSE(logs.contains("Desk ID"));
}

// A sign-in is written whole or not at all: a step that fails takes the settings written before it
// along, and the earlier sign-in stays as it was, also after a restart.
TEST(PasswordSignIn, AFailedStepLeavesTheEarlierSignInWhole) {
  SignInApp a;
  // The extra claim makes this token differ from the second one, so a mix-up would show in the
  // comparison.
  std::string first = unsigned_token(fmt::format(R"({{"exp":{},"n":"first-sign-in"}})", unix_now() + 86'400));
  a.backend.reply(200, auth_envelope("desktopLogin", first, backend_user("one@b.c", "One", std::nullopt, true)));
  Json one = a.ok("login", {{"email", "one@b.c"}, {"password", "first-password"}});
  const std::string plain = ": the database on this computer could not be written. Please try again.";
  // `trigger` is the part of the statement that says which insert to refuse. The first case lets
  // the other settings through and blocks only the organisation's name, so values written before
  // it have to be undone.
  struct Case {
    const char* trigger;
    std::string error;
  } cases[] = {
      {"BEFORE INSERT ON app_settings WHEN NEW.key = 'organization_name'", "Failed to store org name" + plain},
      {"BEFORE INSERT ON users", "Failed to save the sign-in" + plain},
      {"BEFORE INSERT ON user_sessions", "Failed to save the sign-in" + plain},
  };
  // Differs from the first user in id, e-mail and organisation, so a value left behind by the
  // failed sign-in could not pass for an old one.
  Json two = {{"id", "b-8"}, {"email", "two@b.c"}, {"role", "member"}, {"organization", {{"id", "o-2"}, {"name", "Two"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    ASSERT_TRUE(a.db().execute_batch(std::string("CREATE TRIGGER t ") + c.trigger +
                                     " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    a.backend.reply(200, auth_envelope("desktopLogin", unsigned_token(R"({"n":"second-sign-in"})"), two));
    EXPECT_EQ(a.err("login", {{"email", "two@b.c"}, {"password", "second-password"}}), c.error);
    EXPECT_EQ(opened_token(*a.setting("jwt_token")), first);
    EXPECT_EQ(a.setting("backend_user_id"), "b-7");
    EXPECT_EQ(a.setting("organization_id"), "o-1");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM users WHERE email = 'two@b.c'"), 0);
    // The one active session is that of the first sign-in: the failed attempt has neither ended it
    // nor added its own.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions WHERE is_active = true"), 1);
    // The next round creates a trigger of the same name, and the restore at the end should run
    // without one.
    ASSERT_TRUE(a.db().execute_batch("DROP TRIGGER t"));
  }
  a.restart();
  EXPECT_EQ(a.ok("restore_session"), one);
  EXPECT_EQ(a.auth->jwt_token.get(), first);
}

// Many sign-ins of different users at once: each completes whole, one after the other, so the
// signed-in user, the stored token and the session a restart restores always belong together.
TEST(OverlappingSignIns, StoredTokenAndUserStayTogether) {
  // Reads the claim without checking the signature, which is enough to tell whose token it is.
  auto email_of = [](const std::string& token) { return account::token_payload(token)->at("email").get<std::string>(); };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    SignInApp a;
    TokenSigner signer;
    std::vector<std::string> tokens;
    // Thirty tokens for three users: `i % 3` gives ten to each, and `n` keeps tokens of the same
    // user apart.
    for (int i = 0; i < 30; ++i)
      tokens.push_back(signer.sign({{"email", fmt::format("user{}@b.c", i % 3)}, {"n", i}, {"exp", unix_now() + 3600}}));
    // One slot per thread, made before the threads start. Each thread writes only to its own slot,
    // so no lock is needed.
    std::vector<std::string> errors(tokens.size());
    std::vector<std::thread> callers;
    // The index is captured by value because the loop changes it while the threads run; what is
    // captured by reference outlives them through the join below.
    for (size_t i = 0; i < tokens.size(); ++i)
      callers.emplace_back([&, i] {
        auto r = a.t.call("login_with_token", {{"token", tokens[i]}});
        if (!r) errors[i] = r.error();
      });
    for (auto& c : callers) c.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Thirty sign-ins must leave one row per user and one active session per user, so a race that
    // adds a user twice or leaves an older session active shows up here.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 3);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions WHERE is_active = true"), 3);

    // Pairs the e-mail of the signed-in user with the e-mail inside the token in memory; the two
    // must agree.
    auto in_memory = [&] {
      Json user = a.ok("get_current_user");
      return std::pair(user["email"].get<std::string>(), email_of(*a.auth->jwt_token.get()));
    };
    // Which of the three users ends up signed in depends on the threads, so the test compares the
    // parts with each other and not with a fixed name.
    auto [user, token_owner] = in_memory();
    EXPECT_EQ(user, token_owner);
    EXPECT_EQ(email_of(opened_token(*a.setting("jwt_token"))), token_owner);
    a.restart();
    Json restored = a.ok("restore_session");
    ASSERT_TRUE(restored.is_object());
    EXPECT_EQ(restored["email"], token_owner);
    EXPECT_EQ(in_memory(), std::pair(token_owner, token_owner));
  }
}

// Session times have whole seconds, so sign-ins of one second tie: the session made last wins.
TEST(SessionRestore, TheSessionMadeLastWinsATieOfSeconds) {
  // Run with the ids both ways round: for `last` = 1 the other user is 2, and for 2 it is 1. A
  // choice by user id would therefore fail in one of the rounds.
  for (int last : {1, 2}) {
    SignInApp a;
    int other = 3 - last;
    ASSERT_TRUE(a.db().execute(
        "INSERT INTO users (id, email, name) VALUES (?1, 'u' || ?1 || '@b.c', 'U'), (?2, 'u' || ?2 || '@b.c', 'U')",
        other, last));
    // The times are equal, and the session of `last` is inserted second, so the order of insertion
    // is all that sets the two apart.
    ASSERT_TRUE(a.db().execute(
        "INSERT INTO user_sessions (user_id, session_token, last_accessed) VALUES (?1, 's1', '2030-01-01 10:00:00'), "
        "(?2, 's2', '2030-01-01 10:00:00')",
        other, last));
    EXPECT_EQ(a.ok("restore_session")["id"], last);
  }
}

namespace {
int64_t in_a_month() { return unix_now() + 86'400 * 30; }
// Sign-in settings that still hold something (the rows stay, emptied).
const char* const kSignInKeysHeld =
    "SELECT COUNT(*) FROM app_settings WHERE key IN ('jwt_token', 'backend_user_id', 'backend_user_email', "
    "'organization_id', 'organization_name') AND value != ''";
}  // namespace

// Making or continuing as a local user ends the backend sign-in before it, in memory and stored:
// the local user never calls the backend with the other user's token, now or after a restart.
TEST(LocalSignIn, EndsTheBackendSignInItFollows) {
  struct Case {
    const char* what;
    std::string email;
  } cases[] = {
      {"a new local user", "lo@cal.host"},
      {"a known local user", "known@cal.host"},
      {"the backend user's own e-mail, as a local user", "ada@b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignInApp a;
    // Made before the backend sign-in, so the second case continues as an existing user while the
    // first has to create one.
    Json known = a.ok("create_onboarding_user", {{"name", "Known"}, {"email", "known@cal.host"}});
    std::string token = unsigned_token(fmt::format(R"({{"exp":{},"email":"ada@b.c"}})", in_a_month()));
    a.backend.reply(200, auth_envelope("desktopLogin", token, backend_user("ada@b.c", "Ada", std::nullopt, true)));
    Json backend = a.ok("login", {{"email", "ada@b.c"}, {"password", "pw"}});
    ASSERT_EQ(a.auth->jwt_token.get(), token);
    // Four of the five settings are filled, because a password sign-in does not store the e-mail.
    // This shows that there is something to clear.
    ASSERT_EQ(a.count(kSignInKeysHeld), 4);

    Json local = a.ok("create_onboarding_user", {{"name", "Lo"}, {"email", c.email}});
    EXPECT_EQ(a.auth->current_user_id.get(), local["id"].get<int64_t>());
    EXPECT_EQ(a.auth->jwt_token.get(), std::nullopt);
    EXPECT_EQ(a.count(kSignInKeysHeld), 0);
    // Emptied, not deleted: a removed row would read as nullopt.
    EXPECT_EQ(a.setting("organization_name"), "");
    // Counted beforehand, so the equal number afterwards proves that the refusal was made without
    // asking the backend.
    size_t asked = a.backend.requests().size();
    EXPECT_EQ(a.err("fetch_global_servers"), "Not authenticated");
    EXPECT_EQ(a.backend.requests().size(), asked);

    a.restart();
    EXPECT_EQ(a.ok("restore_session"), local);
    EXPECT_EQ(a.auth->jwt_token.get(), std::nullopt);
    EXPECT_EQ(a.err("fetch_global_servers"), "Not authenticated");
    // The backend user signs in again as before.
    a.backend.reply(200, auth_envelope("desktopLogin", token, backend_user("ada@b.c", "Ada", std::nullopt)));
    // The id is the same as before, so the local sign-in in between has not made a second row for
    // this e-mail.
    EXPECT_EQ(a.ok("login", {{"email", "ada@b.c"}, {"password", "pw"}})["id"], backend["id"]);
    EXPECT_EQ(a.auth->jwt_token.get(), token);
  }
}

// A local sign-in that fails takes nothing of the backend sign-in with it.
TEST(LocalSignIn, AFailedSwitchLeavesTheBackendSignInWhole) {
  SignInApp a;
  std::string token = unsigned_token(fmt::format(R"({{"exp":{}}})", in_a_month()));
  a.backend.reply(200, auth_envelope("desktopLogin", token, backend_user("ada@b.c", "Ada", std::nullopt, true)));
  Json backend = a.ok("login", {{"email", "ada@b.c"}, {"password", "pw"}});
  // The new user can still be written and only its session is refused, so the failure comes when
  // part of the switch is already done.
  ASSERT_TRUE(a.db().execute_batch(
      "CREATE TRIGGER no_sessions BEFORE INSERT ON user_sessions BEGIN SELECT RAISE(ABORT, 'no sessions'); END"));
  EXPECT_EQ(a.err("create_onboarding_user", {{"name", "Lo"}, {"email", "lo@cal.host"}}),
            "Failed to create the local user: the database on this computer could not be written. Please try again.");
  // Memory and database must both still hold the backend sign-in; clearing the token before the
  // local user is stored would fail here.
  EXPECT_EQ(a.auth->current_user_id.get(), backend["id"].get<int64_t>());
  EXPECT_EQ(a.auth->jwt_token.get(), token);
  EXPECT_EQ(opened_token(*a.setting("jwt_token")), token);
  EXPECT_EQ(a.setting("organization_id"), "o-1");
  a.restart();
  // The trigger is still in place, so restoring works without adding a session row.
  EXPECT_EQ(a.ok("restore_session"), backend);
  EXPECT_EQ(a.auth->jwt_token.get(), token);
}

// A restore hands a token only to the user it was stored for: a token left in memory, or one that
// an earlier version left stored beside a later local sign-in, stays away from the restored user.
TEST(SessionRestore, AUserGetsNoTokenOfAnotherSignIn) {
  SignInApp a;
  Json local = a.ok("create_onboarding_user", {{"name", "Lo"}, {"email", "Lo@Cal.host"}});
  a.restart();
  a.auth->jwt_token.set("left in memory");
  EXPECT_EQ(a.ok("restore_session"), local);
  EXPECT_EQ(a.auth->jwt_token.get(), std::nullopt);

  struct Case {
    const char* what;
    std::string claims;
    bool restored;
  } cases[] = {
      {"another user's e-mail", R"("email":"ada@b.c")", false},
      {"the user's e-mail in another case", R"("email":" lo@cal.HOST")", true},
      {"no e-mail claim", R"("sub":"u-1")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string token = unsigned_token(fmt::format(R"({{"exp":{},{}}})", in_a_month(), c.claims));
    a.put_setting("jwt_token", *account::protect_token(token));
    // Stored beside the token to show that a refused token takes the settings of its sign-in
    // along.
    a.put_setting("backend_user_id", "b-7");
    a.restart();
    // The user is restored in all three cases; just the token depends on the claim.
    EXPECT_EQ(a.ok("restore_session"), local);
    EXPECT_EQ(a.auth->jwt_token.get(), c.restored ? std::optional<std::string>(token) : std::nullopt);
    EXPECT_EQ(a.setting("backend_user_id"), c.restored ? "b-7" : "");
    // Dropping a foreign token does not end the local user's own session.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM user_sessions WHERE is_active"), 1);
  }
}

// A backend sign-in finds the local user of its e-mail whatever its letter case; the spelling
// first stored stays.
TEST(PasswordSignIn, FindsTheLocalUserOfItsEmailInAnyCase) {
  SignInApp a;
  Json local = a.ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  // The same address as the local user's in other letters; a comparison by exact text would create
  // a second user.
  a.backend.reply(200, auth_envelope("desktopLogin", "h.p.s", backend_user("ADA@Example.COM", "Ada", "L")));
  Json u = a.ok("login", {{"email", "ada@example.com"}, {"password", "pw"}});
  EXPECT_EQ(u["id"], local["id"]);
  EXPECT_EQ(u["email"], "ada@example.com");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM users"), 1);
}
