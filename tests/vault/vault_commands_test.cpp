/*
 * Tests the vault commands from the dispatcher down to the database, checking the answers and also
 * the rows, events and log lines they leave. The fixture runs commands in-process through TestApp
 * and sends analytics to a local server. ok() and err() call a command and state whether it should
 * succeed; the other helpers read or edit tables directly, to set up times, references and damaged
 * values. The server's handler fills the events vector while a test reads it, so both hold
 * events_mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "db/database.hpp"
#include "logging/log.hpp"
#include "support/log_capture.hpp"
#include "support/mock_server.hpp"
#include "support/test_app.hpp"
#include "vault/credential_vault.hpp"
#include "vault/vault_service.hpp"

using namespace quillora;
using quillora::testing::LogCapture;
using quillora::testing::MockServer;
using quillora::testing::TestApp;
using quillora::testing::write_file;

namespace {

// Has the form of a real id but is never stored, so a lookup fails for want of a row and not
// because of the id's form.
const std::string kGhost = "00000000-0000-4000-8000-000000000000";

class VaultCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Analytics go to a loopback peer that records them.
    analytics.server().Post("/api/v0/events", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block ends the lock before the notification, so a woken test does not find the
        // mutex still held.
        std::lock_guard l(events_mutex);
        events.push_back(Json::parse(req.body));
      }
      events_cv.notify_all();
      res.status = 200;
    });
    analytics.server().set_keep_alive_max_count(1);  // no idle connection keeps the server from stopping
    std::string url = analytics.start();
    // The old value is copied before setenv replaces it; saved_url stays empty when the variable
    // was not set, and TearDown then unsets it.
    if (const char* old = std::getenv("QUILLORA_ANALYTICS_URL")) saved_url = old;
    setenv("QUILLORA_ANALYTICS_URL", url.c_str(), 1);
  }
  void TearDown() override {
    if (saved_url) setenv("QUILLORA_ANALYTICS_URL", saved_url->c_str(), 1);
    else unsetenv("QUILLORA_ANALYTICS_URL");
  }

  // A failure is recorded but does not stop the test, since ASSERT cannot be used in a function
  // that returns a value. The caller then gets a null JSON.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = app.call(cmd, std::move(args));
    EXPECT_TRUE(r) << cmd << ": " << r.error();
    return r ? *r : Json();
  }
  // The reverse of ok(): an unexpected success is recorded with its answer, and the caller gets an
  // empty text.
  std::string err(const std::string& cmd, Json args = Json::object()) {
    auto r = app.call(cmd, std::move(args));
    EXPECT_FALSE(r) << cmd << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  std::string store(const std::string& value, const std::string& provider, const std::string& name,
                    Json metadata = nullptr) {
    Json args = {{"value", value}, {"provider", provider}, {"displayName", name}};
    // Null metadata leaves the key out of the call. A test that wants to send an explicit null
    // must call the command itself.
    if (!metadata.is_null()) args["metadata"] = metadata;
    return ok("vault_store_credential", args).get<std::string>();
  }

  // Hands the connection over to the caller, so each helper has its own and keeps it only for its
  // own scope.
  db::Connection conn() {
    auto c = db::open_app_database();
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  void sql(const std::string& text) { ASSERT_TRUE(conn().execute_batch(text)); }
  template <typename... A>
  void exec(const std::string& text, const A&... args) {
    // ASSERT returns from this helper only; the calling test goes on with the failure recorded.
    auto r = conn().execute(text, args...);
    ASSERT_TRUE(r) << r.error();
  }
  // The query must take the id as its one parameter. The result is nullopt both when no row
  // matches and when the column is NULL, so nullopt alone does not show that the row exists.
  std::optional<std::string> text_of(const std::string& query, const std::string& id) {
    auto c = conn();
    auto st = c.prepare(query);
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_optional_text(0);
  }
  // Gives -1 when there is no such row, so tests also use it to ask whether an entry exists: 0 is
  // an entry that is present and not yet counted.
  int64_t use_count(const std::string& id) {
    auto c = conn();
    auto st = c.prepare("SELECT use_count FROM credentials_vault WHERE id = ?1");
    st->bind(1, id);
    auto row = st->step();
    return row && *row ? st->column_int(0) : -1;
  }
  int64_t rows() {
    auto c = conn();
    auto st = c.prepare("SELECT COUNT(*) FROM credentials_vault");
    (void)st->step();
    return st->column_int(0);
  }
  void desk(const std::string& id, const std::string& name) {
    exec("INSERT INTO desks (id, name, category, integrations) VALUES (?1, ?2, 'dev', '[]')", id, name);
  }
  // The two maps are passed as raw text, from a variable or header name to a vault id, so that
  // tests can also store malformed ones.
  void server(const std::string& desk_id, const std::string& name, std::optional<std::string> env_ids,
              std::optional<std::string> header_ids = std::nullopt) {
    exec("INSERT INTO mcp_servers (desk_id, name, transport_type, credential_vault_ids, headers_vault_ids) "
         "VALUES (?1, ?2, 'stdio', ?3, ?4)",
         desk_id, name, env_ids, header_ids);
  }
  // Keeps the order of the answer, which the listing test checks by position.
  std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["id"].get<std::string>());
    return out;
  }

  TestApp app;
  std::optional<std::string> saved_url;
  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::vector<Json> events;
  // Declared after what its handler touches, so it stops before they are destroyed.
  MockServer analytics;
};

}  // namespace

TEST_F(VaultCommands, SecretLifecycleAnswersAndCounts) {
  std::string id = store("sk-secret-1", "anthropic", "My key");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(text_of("SELECT metadata FROM credentials_vault WHERE id = ?1", id), std::nullopt);

  // Every page read counts; the last read's time is kept.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("vault_get_credential", {{"vaultId", id}}), "sk-secret-1");
  EXPECT_EQ(use_count(id), 3);
  // The length of a time such as 2001-01-01 00:00:00 is 19; a missing time becomes an empty text
  // and fails.
  EXPECT_TRUE(text_of("SELECT last_used FROM credentials_vault WHERE id = ?1", id).value_or("").size() == 19);

  // An old time is set first, because an update within the same second as the store would leave
  // the text unchanged.
  exec("UPDATE credentials_vault SET updated_at = '2001-01-01 00:00:00' WHERE id = ?1", id);
  EXPECT_EQ(ok("vault_update_credential", {{"vaultId", id}, {"value", "sk-secret-2"}}), nullptr);
  EXPECT_NE(text_of("SELECT updated_at FROM credentials_vault WHERE id = ?1", id), "2001-01-01 00:00:00");
  EXPECT_EQ(ok("vault_get_credential", {{"vaultId", id}}), "sk-secret-2");
  // Resolving inside the system counts nothing.
  EXPECT_EQ(ok("vault_resolve_ids", {{"vaultIds", {{"KEY", id}}}}), Json({{"KEY", "sk-secret-2"}}));
  // Three reads in the loop and one after the update make 4.
  EXPECT_EQ(use_count(id), 4);

  EXPECT_EQ(ok("vault_delete_credential", {{"vaultId", id}}), nullptr);
  EXPECT_EQ(rows(), 0);
  // The message has two layers: the command's own prefix, then the text that CredentialVault
  // gives.
  EXPECT_EQ(err("vault_get_credential", {{"vaultId", id}}), "Failed to retrieve credential: Credential not found: " + id);
}

TEST_F(VaultCommands, MissingIdsAndBadArgumentsAnswerTheirTexts) {
  // One real entry, so that the resolve case below mixes a good id with a missing one, and so that
  // the final checks can show that nothing was touched.
  std::string kept = store("v", "p", "d");
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  // Three kinds of failure: an id without a row, an argument left out, and an argument of the
  // wrong type, which is reported with the value found. Most commands put a prefix before the
  // vault's text, but vault_get_credential_metadata answers the bare "Credential not found".
  const Case cases[] = {
      {"vault_get_credential", {{"vaultId", kGhost}}, "Failed to retrieve credential: Credential not found: " + kGhost},
      {"vault_update_credential", {{"vaultId", kGhost}, {"value", "x"}}, "Failed to update credential: Credential not found: " + kGhost},
      {"vault_delete_credential", {{"vaultId", kGhost}}, "Failed to delete credential: Credential not found: " + kGhost},
      {"vault_resolve_ids", {{"vaultIds", {{"A", kept}, {"B", kGhost}}}}, "Failed to resolve vault IDs: Credential not found: " + kGhost},
      {"vault_get_credential_metadata", {{"vaultId", "no-such-id"}}, "Credential not found: no-such-id"},
      {"vault_get_credential", Json::object(),
       "invalid args `vaultId` for command `vault_get_credential`: command vault_get_credential missing required key vaultId"},
      {"vault_store_credential", {{"value", 5}, {"provider", "p"}, {"displayName", "d"}},
       "invalid args `value` for command `vault_store_credential`: invalid type: integer `5`, expected a string"},
      {"vault_store_mcp_env", {{"envVars", {{"A", 1}}}, {"deskId", "d"}, {"serverName", "s"}},
       "invalid args `envVars` for command `vault_store_mcp_env`: invalid type: integer `1`, expected a string"},
      {"vault_search_by_provider", {{"provider", nullptr}},
       "invalid args `provider` for command `vault_search_by_provider`: invalid type: null, expected a string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    EXPECT_EQ(err(tc.cmd, tc.args), tc.error);
  }
  EXPECT_EQ(rows(), 1);
  // The failed resolve also named this entry, and still no use was counted.
  EXPECT_EQ(use_count(kept), 0);
}

TEST_F(VaultCommands, MetadataArgumentIsOptionalAndStoredSorted) {
  std::string none = store("v", "p", "absent");
  // Sends an explicit null, which must end as a NULL column, like an argument left out.
  // CredentialVault itself would store a JSON null as the text null.
  std::string null = ok("vault_store_credential", {{"value", "v"}, {"provider", "p"}, {"displayName", "null"}, {"metadata", nullptr}});
  std::string obj = store("v", "p", "object", Json::parse(R"({"zeta":1,"alpha":{"b":2,"a":1}})"));
  std::string str = store("v", "p", "string", "note");
  const char* q = "SELECT metadata FROM credentials_vault WHERE id = ?1";
  EXPECT_EQ(text_of(q, none), std::nullopt);
  EXPECT_EQ(text_of(q, null), std::nullopt);
  EXPECT_EQ(text_of(q, obj), R"({"alpha":{"a":1,"b":2},"zeta":1})");
  // A plain text is stored as JSON, so its quotes are part of the stored value.
  EXPECT_EQ(text_of(q, str), R"("note")");
}

TEST_F(VaultCommands, ChangedIdentityFailsEverySecretButKeepsTheRows) {
  std::string a = store("alpha", "p", "a");
  auto env = ok("vault_store_mcp_env", {{"envVars", {{"TOKEN", "t"}}}, {"deskId", "d1"}, {"serverName", "files"}});
  // The identity changes after the secrets are sealed and while the application context lives on.
  // A copy of the old identity kept in memory would still open them, so the errors below show that
  // the file's present content counts.
  write_file(app.home.data_dir() / "machine.id", "another installation");
  const std::string decryption = "Decryption failed: cipher operation failed";
  EXPECT_EQ(err("vault_get_credential", {{"vaultId", a}}), "Failed to retrieve credential: " + decryption);
  EXPECT_EQ(use_count(a), 1);  // the use is counted before the read fails
  EXPECT_EQ(err("vault_resolve_ids", {{"vaultIds", env}}), "Failed to resolve vault IDs: " + decryption);
  EXPECT_EQ(rows(), 2);
  // The listing carries no secrets, so entries that can no longer be opened are still listed.
  EXPECT_EQ(app.call("vault_list_credentials")->size(), 2u);
}

TEST_F(VaultCommands, EnvironmentMapsAreStoredAndResolved) {
  // The answer maps each variable name to its new id, in the form vault_resolve_ids takes, so it
  // is passed on unchanged below.
  Json ids = ok("vault_store_mcp_env",
                {{"envVars", {{"BASE_URL", "https://files.test"}, {"API_TOKEN", "tok"}}}, {"deskId", "d1"}, {"serverName", "files"}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(text_of("SELECT display_name FROM credentials_vault WHERE id = ?1", ids["BASE_URL"]), "files - BASE_URL (d1)");
  EXPECT_EQ(text_of("SELECT provider FROM credentials_vault WHERE id = ?1", ids["API_TOKEN"]), "files");
  EXPECT_EQ(text_of("SELECT metadata FROM credentials_vault WHERE id = ?1", ids["API_TOKEN"]),
            R"({"desk_id":"d1","env_var_name":"API_TOKEN","server_name":"files"})");
  EXPECT_EQ(ok("vault_resolve_ids", {{"vaultIds", ids}}), Json({{"API_TOKEN", "tok"}, {"BASE_URL", "https://files.test"}}));
  EXPECT_EQ(ok("vault_store_mcp_env", {{"envVars", Json::object()}, {"deskId", "d1"}, {"serverName", "files"}}), Json::object());
  EXPECT_EQ(ok("vault_resolve_ids", {{"vaultIds", Json::object()}}), Json::object());
  // The calls with empty maps succeed and add no row.
  EXPECT_EQ(rows(), 2);
}

TEST_F(VaultCommands, ListingRecordsOrderAndLocalTimes) {
  const char* tz = std::getenv("TZ");
  // Copied at once, because the text getenv points to may change with the setenv below.
  std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "XST-5:30", 1);  // 5 h 30 min east of UTC, no daylight saving
  // Makes the C library take up the new zone. In this notation the sign is reversed, so -5:30 lies
  // ahead of UTC.
  tzset();

  std::string old_unused = store("v", "p", "old unused");
  std::string new_unused = store("v", "p", "new unused");
  std::string used_long_ago = store("v", "p", "used long ago");
  std::string used_recently = store("v", "p", "used recently");
  // The dates make the two sort keys disagree. The recently used entry was created in 2019, before
  // both unused ones, and still comes first, so the last use decides before the creation time.
  // Among the unused entries the newer creation comes first.
  exec("UPDATE credentials_vault SET created_at = '2024-01-01 00:00:00' WHERE id = ?1", old_unused);
  exec("UPDATE credentials_vault SET created_at = '2024-06-01 00:00:00' WHERE id = ?1", new_unused);
  exec("UPDATE credentials_vault SET created_at = '2025-01-01 00:00:00', last_used = '2020-01-01 10:00:00', "
       "use_count = 7 WHERE id = ?1",
       used_long_ago);
  // 4294967295 is the largest 32-bit unsigned number and must come through unchanged; one more
  // fails the listing, as UnreadableRowsFailTheListingAndReadAsNotFound shows.
  exec("UPDATE credentials_vault SET created_at = '2019-01-01 00:00:00', last_used = '2023-03-03 20:45:00', "
       "use_count = 4294967295 WHERE id = ?1",
       used_recently);
  struct Meta {
    const char* stored;
    Json answer;
  };
  // Text that is not exactly one JSON value is answered as null and does not fail the listing.
  // Blanks around a value are accepted.
  const Meta metas[] = {{"not json", nullptr}, {"{\"a\":1} trailing", nullptr}, {" [1,2] ", Json::array({1, 2})}, {"42", 42}};
  std::vector<std::string> meta_ids;
  for (const auto& m : metas) {
    meta_ids.push_back(store("v", "m", m.stored));
    // Written by SQL, because the command would turn the text into valid JSON. The year 2000 puts
    // these entries behind the four that are checked by position.
    exec("UPDATE credentials_vault SET metadata = ?1, created_at = '2000-01-01 00:00:00' WHERE id = ?2", m.stored,
         meta_ids.back());
  }

  Json list = ok("vault_list_credentials");
  // The zone is restored before the first assertion, since a fatal one would leave the test here
  // and pass the changed zone on to later tests.
  if (saved_tz) setenv("TZ", saved_tz->c_str(), 1);
  else unsetenv("TZ");
  tzset();

  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(ids_of(list)[0], used_recently);
  EXPECT_EQ(ids_of(list)[1], used_long_ago);
  EXPECT_EQ(ids_of(list)[2], new_unused);
  EXPECT_EQ(ids_of(list)[3], old_unused);
  // Stored times are UTC and answered in local time: 20:45 plus 5:30 is 02:15 on the next day, so
  // the date has to move as well.
  Json expected = {{"id", used_recently},
                   {"provider", "p"},
                   {"displayName", "used recently"},
                   {"metadata", nullptr},
                   {"createdAt", "2019-01-01 05:30:00"},
                   {"lastUsed", "2023-03-04 02:15:00"},
                   {"useCount", 4294967295u},
                   {"usedInDesks", Json::array()}};
  EXPECT_EQ(list[0].dump(), expected.dump());
  EXPECT_EQ(list[2]["lastUsed"], nullptr);
  for (size_t i = 0; i < std::size(metas); ++i) {
    SCOPED_TRACE(metas[i].stored);
    // Looked up by id, because these entries share one creation time and their order among
    // themselves is not checked.
    auto it = std::find_if(list.begin(), list.end(), [&](const Json& c) { return c["id"] == meta_ids[i]; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ((*it)["metadata"], metas[i].answer);
  }
  // Reading the metadata of one entry gives the same record and counts nothing.
  EXPECT_EQ(ok("vault_get_credential_metadata", {{"vaultId", used_long_ago}})["useCount"], 7);
  EXPECT_EQ(use_count(used_long_ago), 7);
}

TEST_F(VaultCommands, UnreadableRowsFailTheListingAndReadAsNotFound) {
  std::string id = store("v", "p", "d");
  // This is 2 to the power of 32, one more than a 32-bit count can hold.
  exec("UPDATE credentials_vault SET use_count = 4294967296 WHERE id = ?1", id);
  std::string listing = err("vault_list_credentials");
  EXPECT_NE(listing.find("4294967296"), std::string::npos) << listing;
  // An empty search takes in every entry, so it meets the same row and fails with the same text.
  EXPECT_EQ(err("vault_search_by_provider", {{"provider", ""}}), listing);
  // For a single entry the unreadable row is answered as a missing one, without the cause.
  EXPECT_EQ(err("vault_get_credential_metadata", {{"vaultId", id}}), "Credential not found: " + id);
  // The count is readable again, so the missing creation time alone must cause the failures below.
  exec("UPDATE credentials_vault SET use_count = 0, created_at = NULL WHERE id = ?1", id);
  EXPECT_FALSE(app.call("vault_list_credentials"));
  EXPECT_EQ(err("vault_get_credential_metadata", {{"vaultId", id}}), "Credential not found: " + id);
}

TEST_F(VaultCommands, DesksUsingACredentialComeFromEnvironmentMapsOnly) {
  std::string env_id = store("v", "files", "env");
  std::string header_id = store("v", "files", "header");
  desk("d1", "Research");
  desk("d2", "Research");  // same name, another desk
  desk("d3", "Writing");
  // One server row refers to both entries, one through each map, so only the map can explain why
  // header_id shows no desk.
  server("d1", "files", Json({{"TOKEN", env_id}}).dump(), Json({{"Authorization", header_id}}).dump());
  server("d2", "files", Json({{"TOKEN", env_id}}).dump());
  // Refers to no stored entry, so "Writing" must not appear in an answer.
  server("d3", "other", Json({{"X", "unrelated"}}).dump());

  Json list = ok("vault_list_credentials");
  for (const auto& c : list) {
    if (c["id"] == env_id) {
      // Two desks refer to the entry, but they share a name and the listing gives each name once.
      EXPECT_EQ(c["usedInDesks"], Json::array({"Research"}));
    }
    if (c["id"] == header_id) {
      EXPECT_EQ(c["usedInDesks"], Json::array());
    }
  }
  EXPECT_EQ(ok("vault_get_credential_metadata", {{"vaultId", env_id}})["usedInDesks"], Json::array({"Research"}));
  // The search lists a desk once per referring server.
  Json found = ok("vault_search_by_provider", {{"provider", "files"}});
  ASSERT_EQ(found.size(), 2u);
  for (const auto& c : found) {
    if (c["id"] == env_id) {
      // The servers of d1 and d2 each add an item here, and equal names are not merged.
      EXPECT_EQ(c["usedInDesks"], Json::array({"Research", "Research"}));
    }
  }
}

TEST_F(VaultCommands, SearchRefusesUnsafeTextBeforeTouchingTheDatabase) {
  const std::string invalid =
      "Provider parameter contains invalid characters. Only alphanumeric characters, spaces, dashes, and underscores "
      "are allowed.";
  const std::string dangerous = "Provider parameter contains potentially dangerous content.";
  struct Case {
    const char* provider;
    // A pointer, so the table can share two long texts and use null for accepted input.
    const std::string* error;  // null: accepted
  };
  // Two rules with their own messages: forbidden characters, and a double dash or an SQL word. The
  // word is found in either case and inside longer words: "backdrop" holds drop, "Updates" holds
  // update. Letters and digits beyond ASCII are accepted, as are blanks and the empty text.
  const Case cases[] = {
      {"a;b", &invalid},       {"o'neil", &invalid},     {"50%", &invalid},     {"api.key", &invalid},
      {"a/b", &invalid},       {"say \"x\"", &invalid},  {"tab\there", &invalid}, {"emoji \xF0\x9F\x94\x91", &invalid},
      {"a--b", &dangerous},    {"SELECT", &dangerous},   {"backdrop", &dangerous}, {"Updates", &dangerous},
      {"executive", &dangerous}, {"UnIoN all", &dangerous}, {"DeLeTe", &dangerous},
      {"", nullptr},           {"   ", nullptr},         {"Open-AI", nullptr},  {"my_key 2", nullptr},
      {"\xC3\x84PI", nullptr},  {"\xE6\x95\xB0\xE5\xAD\x97", nullptr}, {"\xD9\xA3", nullptr}, {"\xE2\x85\xAB", nullptr},
      {"\xC4\xB0NSERT", nullptr},  // lower-cases to i + combining dot, which is no SQL word
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.provider);
    auto r = app.call("vault_search_by_provider", {{"provider", tc.provider}});
    if (tc.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *tc.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // Validation runs before the database is opened: an unusable database does not change the answer.
  std::filesystem::remove(app.home.db_path());
  // A folder in the place of the database file cannot be opened as a database.
  std::filesystem::create_directories(app.home.db_path());
  EXPECT_EQ(err("vault_search_by_provider", {{"provider", "drop table"}}), dangerous);
  // Accepted text gets past the check and then fails with a different error, which proves that the
  // database really cannot be used here.
  EXPECT_NE(err("vault_search_by_provider", {{"provider", "fine"}}), dangerous);
}

TEST_F(VaultCommands, SearchMatchesProvidersNamesAndMetadata) {
  std::string open_ai = store("v", "open_ai", "Main");
  // Found by a search for "Open AI" because the underscore in the pattern matches any one
  // character, here the X.
  std::string open_x_ai = store("v", "OpenXai", "Other");
  std::string by_name = store("v", "custom", "My Open AI key");
  // The match is in a metadata key, so the search covers the whole stored text and not only its
  // values.
  std::string by_meta = store("v", "x", "y", Json({{"open_ai_org", "1"}}));
  std::string server_meta = store("v", "mcp_server", "z", Json({{"server_name", "Open AI"}}));
  std::string upper_non_ascii = store("v", "\xC3\x84PI", "q");  // "ÄPI"
  std::string short_one = store("v", "ab", "cd");
  // Only the exact server_name clause finds a name with upper-case letters outside ASCII.
  std::string server_non_ascii = store("v", "mcp_server", "w", Json({{"server_name", "\xC3\x84PI"}}));
  auto search = [&](const char* provider) {
    auto ids = ids_of(ok("vault_search_by_provider", {{"provider", provider}}));
    // Ids differ from run to run, so both sides are sorted and only the set of entries is
    // compared.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Case is folded, and blanks and dashes become underscores, so "Open AI" and "open-ai" look for
  // the same open_ai and find the same five entries.
  EXPECT_EQ(search("Open AI"), sorted({open_ai, open_x_ai, by_name, by_meta, server_meta}));
  EXPECT_EQ(search("open-ai"), sorted({open_ai, open_x_ai, by_name, by_meta, server_meta}));
  EXPECT_EQ(search(""), sorted({open_ai, open_x_ai, by_name, by_meta, server_meta, upper_non_ascii, short_one,
                                server_non_ascii}));
  // Three underscores: every entry with a provider, name or metadata text of three characters or more.
  EXPECT_EQ(search("   "), sorted({open_ai, open_x_ai, by_name, by_meta, server_meta, upper_non_ascii, server_non_ascii}));
  // The database folds ASCII letters only, so "\xC3\x84PI" is not found through its provider.
  EXPECT_EQ(search("\xC3\x84PI"), std::vector<std::string>{server_non_ascii});
  // The server_name clause compares the exact text, and the lower-case letter here is not the
  // stored upper-case one.
  EXPECT_EQ(search("\xC3\xA4pi"), std::vector<std::string>{});
  EXPECT_EQ(search("AB"), std::vector<std::string>{short_one});
}

TEST_F(VaultCommands, SearchLogsWhatItLooksFor) {
  std::string id = store("v", "files", "env");
  // The quotes show two ways of logging a name: as it is in the line for the found desk, and
  // escaped in the list of all desks.
  desk("d1", "Desk \"One\"");
  server("d1", "files", Json({{"TOKEN", id}}).dump());
  // Created after the setup, so the captured text starts with the search and not with the store.
  LogCapture logs;
  ok("vault_search_by_provider", {{"provider", "files"}});
  std::string text = logs.text();
  EXPECT_NE(text.find("🔍 [Vault] Looking for desk associations for credential: " + id + " (env)"), std::string::npos);
  EXPECT_NE(text.find("🔍 [Vault] Searching with pattern: %" + id + "%"), std::string::npos);
  EXPECT_NE(text.find("🔍 [Vault] Found desk: Desk \"One\" (id: d1) via server: files"), std::string::npos);
  EXPECT_NE(text.find("🔍 [Vault] Credential " + id + " has 1 desk associations: [\"Desk \\\"One\\\"\"]"), std::string::npos);
  EXPECT_NE(text.find("quillora_tallisen::commands::vault] 🔍 [Vault] Searched for provider 'files', found 1 credentials"),
            std::string::npos);
}

TEST_F(VaultCommands, CleanupKeepsEveryReferencedEntryAndDeletesTheRest) {
  // With no entries the answer is 0 and not an error.
  EXPECT_EQ(ok("vault_cleanup_orphaned"), 0);
  Json env = ok("vault_store_mcp_env", {{"envVars", {{"A", "1"}, {"B", "2"}}}, {"deskId", "d1"}, {"serverName", "files"}});
  std::string header = store("h", "files", "header");
  std::string api_key = store("k", "anthropic", "key");
  std::string orphan_env = store("o", "files", "left by a deleted server");
  std::string orphan_key = store("old", "gemini", "replaced key");
  std::string bad_map_ref = store("b", "x", "named only by a malformed map");
  desk("d1", "Desk");
  server("d1", "files", env.dump(), Json({{"Authorization", header}}).dump());
  server("d1", "broken", Json({{"A", bad_map_ref}, {"B", 5}}).dump());  // not a map of texts: protects nothing
  // The id does occur in this text, but the text cannot be parsed, so it protects nothing.
  server("d1", "garbage", std::string("{not json ") + bad_map_ref);
  // An update is enough, because a new database already has a row for this key; without that row
  // api_key would be deleted as an orphan below.
  exec("UPDATE app_settings SET value = ?1 WHERE key = 'anthropic_api_key_vault_id'", api_key);
  // An empty setting names no entry: it neither protects orphan_key nor stops the run.
  exec("UPDATE app_settings SET value = '' WHERE key = 'gemini_api_key_vault_id'");

  // The three are orphan_env, orphan_key and bad_map_ref. The two variables, the header and the
  // API key are each named by a server map or a setting.
  EXPECT_EQ(ok("vault_cleanup_orphaned"), 3);
  for (const auto& id : {env["A"].get<std::string>(), env["B"].get<std::string>(), header, api_key})
    EXPECT_EQ(use_count(id), 0) << id;  // still there
  for (const auto& id : {orphan_env, orphan_key, bad_map_ref}) EXPECT_EQ(use_count(id), -1) << id;
  EXPECT_EQ(ok("vault_cleanup_orphaned"), 0);

  // A replaced key and a deleted server leave orphans for the next run.
  std::string new_key = store("k2", "anthropic", "key");
  exec("UPDATE app_settings SET value = ?1 WHERE key = 'anthropic_api_key_vault_id'", new_key);
  exec("DELETE FROM mcp_servers WHERE name = 'files'");
  // Both variables and the header lost their server, and the old API key lost its setting, which
  // makes 4. Only new_key is left.
  EXPECT_EQ(ok("vault_cleanup_orphaned"), 4);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(use_count(new_key), 0);
}

TEST_F(VaultCommands, CleanupStopsBeforeDeletingWhenAReferenceCannotBeRead) {
  std::string orphan = store("o", "p", "orphan");
  // The value is a blob with the bytes of "42", so the setting is there but is not text. As long
  // as one reference is unknown, no entry can be called an orphan, and the whole run must fail.
  exec("INSERT INTO app_settings (key, value) VALUES ('openai_api_key_vault_id', X'3432')");
  EXPECT_FALSE(app.call("vault_cleanup_orphaned"));
  // A count of 0 means that the orphan is still there; a deleted entry would give -1.
  EXPECT_EQ(use_count(orphan), 0);
}

TEST_F(VaultCommands, CleanupNeverDeletesASecretWhoseReferenceIsBeingWritten) {
  auto v = vault::CredentialVault::open();
  ASSERT_TRUE(v);
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  // Cleans up again and again, so that runs fall between as many pairs of writes below as
  // possible.
  std::thread cleaner([&] {
    while (!done.load()) {
      if (vault::service::cleanup_orphaned(*v)) runs++;
    }
  });
  constexpr int kStores = 150;
  for (int i = 0; i < kStores; ++i) {
    // The way a settings command stores a key: the secret first, then the setting naming it.
    vault::ReferenceGuard guard;
    auto id = v->store_credential("key-" + std::to_string(i), "p", "d", std::nullopt);
    ASSERT_TRUE(id) << id.error();
    // The keys are made up here, from p0_api_key_vault_id on, and their entries must survive, so
    // cleanup has to recognise a reference by the form of its key and not from a fixed list.
    exec("INSERT INTO app_settings (key, value) VALUES (?1, ?2)", "p" + std::to_string(i) + "_api_key_vault_id", *id);
  }
  done = true;
  cleaner.join();
  // If no cleanup had succeeded, the checks below would pass without testing anything.
  EXPECT_GT(runs.load(), 0);
  auto c = conn();
  // Counts the settings whose entry is gone. The leading p leaves out settings such as
  // gemini_api_key_vault_id, which may be empty and would count as broken.
  auto st = c.prepare(
      "SELECT COUNT(*) FROM app_settings s WHERE s.key LIKE 'p%_api_key_vault_id' "
      "AND NOT EXISTS (SELECT 1 FROM credentials_vault v WHERE v.id = s.value)");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_int(0), 0) << "a stored secret was deleted before its reference was written";
  EXPECT_EQ(rows(), kStores);
}

TEST_F(VaultCommands, StoringSendsTheCredentialStoredEvent) {
  store("v", "anthropic", "key");
  std::unique_lock l(events_mutex);
  // The event may arrive after the command has answered, so the test waits for it. The condition
  // is checked before waiting, so an event that came earlier is not missed.
  ASSERT_TRUE(events_cv.wait_for(l, std::chrono::seconds(20), [&] { return !events.empty(); }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventName"], "credential_stored");
  EXPECT_EQ(events[0]["props"], Json({{"provider", "anthropic"}, {"vault_method", "manual"}}));
  // Lets the server's handler take the mutex again during the next call.
  l.unlock();
  // A failed store sends nothing.
  EXPECT_FALSE(app.call("vault_store_credential", {{"value", "v"}, {"provider", "p"}}));
}

TEST_F(VaultCommands, NoSecretOrStoredFormReachesTheLog) {
  // Turns on the vault's debug lines, so that the search for secrets covers them too.
  log::configure("quillora_tallisen::vault=debug", "never");
  std::string logged;
  std::string id, stored;
  {
    LogCapture logs;
    id = store("PLAINTEXT-ONE", "anthropic", "Named key");
    ok("vault_get_credential", {{"vaultId", id}});
    ok("vault_update_credential", {{"vaultId", id}, {"value", "PLAINTEXT-TWO"}});
    // Read after the update, so this is the sealed form of the second secret.
    stored = text_of("SELECT encrypted_value FROM credentials_vault WHERE id = ?1", id).value();
    Json env = ok("vault_store_mcp_env", {{"envVars", {{"T", "PLAINTEXT-THREE"}}}, {"deskId", "d"}, {"serverName", "s"}});
    ok("vault_resolve_ids", {{"vaultIds", env}});
    ok("vault_delete_credential", {{"vaultId", id}});
    // No server refers to the variable stored above, so this run deletes it and logs the cleanup
    // line expected below.
    ok("vault_cleanup_orphaned");
    logged = logs.text();
  }
  // Resets the level before the checks, so the debug setting does not reach later tests.
  log::configure_from_environment();
  // All three secrets begin with this word, so one search covers them.
  EXPECT_EQ(logged.find("PLAINTEXT"), std::string::npos) << logged;
  // The first 16 characters are enough to find a sealed form that was logged cut short.
  EXPECT_EQ(logged.find(stored.substr(0, 16)), std::string::npos);
  std::string identity = quillora::testing::read_file(app.home.data_dir() / "machine.id");
  EXPECT_EQ(logged.find(identity), std::string::npos);
  // These lines must be present, so an empty log cannot pass. They carry names, providers and ids
  // only. Storing and deleting are logged twice, by the vault and by the command, each under its
  // own module name.
  const std::vector<std::string> lines = {
       "quillora_tallisen::vault] 🔐 [Vault] Stored credential: Named key (" + id + ")",
        "quillora_tallisen::commands::vault] ✅ [Vault] Stored credential: Named key (anthropic)",
        "quillora_tallisen::vault] 🔓 [Vault] Retrieved credential: " + id,
        "quillora_tallisen::vault] 🔄 [Vault] Updated credential: " + id,
        "quillora_tallisen::vault] 🗑️ [Vault] Deleted credential: " + id,
        "quillora_tallisen::commands::vault] 🗑️ [Vault] Deleted credential: " + id,
        "quillora_tallisen::vault] 🧹 [Vault] Cleaned up orphaned entry: "};
  for (const auto& line : lines)
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
}
