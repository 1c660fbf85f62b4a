/*
 * Tests CredentialVault directly, below the command layer, against a real database in a temporary
 * home. A test acts through the vault and then looks at the credentials_vault table through row_of
 * and row_count, which open connections of their own. Some tests also change a row by SQL first,
 * to set an old time or a value of another type.
 */
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/temp_home.hpp"
#include "vault/credential_vault.hpp"

using namespace quillora;
using quillora::testing::TempHome;
using vault::CredentialVault;

namespace {

struct Row {
  std::string provider, display_name, encrypted_value;
  std::optional<std::string> metadata, last_used;
  std::string created_at, updated_at;
  int64_t use_count = -1;
};

// Gives nullopt for a missing row and for a failed step alike.
std::optional<Row> row_of(const std::string& id) {
  auto c = db::open_app_database();
  auto st = c->prepare(
      "SELECT provider, display_name, encrypted_value, metadata, created_at, updated_at, last_used, use_count "
      "FROM credentials_vault WHERE id = ?1");
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // The indexes follow the SELECT list while the order follows the fields of Row: last_used is
  // column 6 but the fifth field, so it comes before the two times in columns 4 and 5.
  return Row{st->column_text(0),          st->column_text(1),          st->column_text(2),
             st->column_optional_text(3), st->column_optional_text(6), st->column_text(4),
             st->column_text(5),          st->column_int(7)};
}

int64_t row_count() {
  auto c = db::open_app_database();
  auto st = c->prepare("SELECT COUNT(*) FROM credentials_vault");
  (void)st->step();
  return st->column_int(0);
}

class CredentialStore : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the vault
  // without checking it.
  void SetUp() override {
    ASSERT_TRUE(db::initialize_database());
    auto v = CredentialVault::open();
    ASSERT_TRUE(v) << v.error();
    vault.emplace(std::move(*v));
  }
  // Declared before the vault, so the folder exists before the database is opened and is removed
  // only after the vault is gone.
  TempHome home;
  std::optional<CredentialVault> vault;
};

}  // namespace

TEST_F(CredentialStore, StoredRowHoldsOnlyTheSealedFormAndFreshCounters) {
  auto id = vault->store_credential("sk-live-123", "anthropic", "Anthropic key", std::nullopt);
  ASSERT_TRUE(id) << id.error();
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  auto row = row_of(*id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "anthropic");
  EXPECT_EQ(row->display_name, "Anthropic key");
  EXPECT_EQ(row->metadata, std::nullopt);
  EXPECT_EQ(row->encrypted_value.find("sk-live"), std::string::npos);
  EXPECT_EQ(vault->open_text(row->encrypted_value).value(), "sk-live-123");
  EXPECT_EQ(row->use_count, 0);
  EXPECT_EQ(row->last_used, std::nullopt);
  EXPECT_EQ(row->created_at, row->updated_at);
  EXPECT_EQ(vault->get_credential(*id).value(), "sk-live-123");
  EXPECT_EQ(row_of(*id)->use_count, 0);  // reading inside the system counts nothing

  // The same inputs again give a second row with its own id and its own sealed form.
  auto again = vault->store_credential("sk-live-123", "anthropic", "Anthropic key", std::nullopt);
  EXPECT_NE(*again, *id);
  EXPECT_NE(row_of(*again)->encrypted_value, row->encrypted_value);
}

TEST_F(CredentialStore, MetadataIsStoredCompactWithSortedKeys) {
  struct Case {
    Json metadata;
    const char* stored;
  };
  // Keys are sorted at every depth while arrays keep their order: b, a becomes a, b, and the
  // object inside the array goes from d, c to c, d. A JSON null is stored as the text null, unlike
  // nullopt, which leaves the column NULL.
  const Case cases[] = {
      {Json::parse(R"({"b":1,"a":{"z":true,"y":[2,{"d":null,"c":"x"}]}})"), R"({"a":{"y":[2,{"c":"x","d":null}],"z":true},"b":1})"},
      {Json("plain"), R"("plain")"},
      {Json::array({3, "x"}), R"([3,"x"])"},
      {Json(nullptr), "null"},
  };
  for (const auto& tc : cases) {
    auto id = vault->store_credential("v", "p", "d", tc.metadata);
    ASSERT_TRUE(id);
    EXPECT_EQ(row_of(*id)->metadata, std::optional<std::string>(tc.stored));
  }
}

TEST_F(CredentialStore, MissingIdsAreReportedAndNothingIsWritten) {
  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  auto kept = vault->store_credential("keep", "p", "d", std::nullopt);
  std::string before = row_of(*kept)->encrypted_value;
  EXPECT_EQ(vault->get_credential(ghost).error(), "Credential not found: " + ghost);
  EXPECT_EQ(vault->update_credential(ghost, "x").error(), "Credential not found: " + ghost);
  EXPECT_EQ(vault->delete_credential(ghost).error(), "Credential not found: " + ghost);
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(row_of(*kept)->encrypted_value, before);

  // A stored value that is not text reads as not found.
  auto c = db::open_app_database();
  // The cast keeps the bytes and changes only the type, so the error below comes from the type and
  // not from damaged content.
  ASSERT_TRUE(c->execute("UPDATE credentials_vault SET encrypted_value = CAST(?1 AS BLOB) WHERE id = ?2", before, *kept));
  EXPECT_EQ(vault->get_credential(*kept).error(), "Credential not found: " + *kept);
}

TEST_F(CredentialStore, UpdateReplacesTheSecretAndDeleteRemovesTheRow) {
  auto id = vault->store_credential("old", "p", "d", std::nullopt);
  auto c = db::open_app_database();
  // Times are stored in whole seconds, so an update right after the insert could leave the same
  // text. An old time makes the change visible.
  ASSERT_TRUE(c->execute("UPDATE credentials_vault SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", *id));
  ASSERT_TRUE(vault->update_credential(*id, "new"));
  EXPECT_EQ(vault->get_credential(*id).value(), "new");
  EXPECT_NE(row_of(*id)->updated_at, "2000-01-01 00:00:00");
  ASSERT_TRUE(vault->delete_credential(*id));
  EXPECT_FALSE(row_of(*id));
}

TEST_F(CredentialStore, EnvironmentMapsAreStoredPerVariableAndResolvedWhole) {
  auto ids = vault->store_mcp_env_vars({{"BASE_URL", "https://x.test"}, {"TOKEN", "t0k"}}, "d1", "files");
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  auto row = row_of(ids->at("BASE_URL"));
  EXPECT_EQ(row->provider, "files");
  EXPECT_EQ(row->display_name, "files - BASE_URL (d1)");
  EXPECT_EQ(row->metadata, std::optional<std::string>(R"({"desk_id":"d1","env_var_name":"BASE_URL","server_name":"files"})"));

  // The caller's keys name the results and only the ids choose the secrets: A gets the value that
  // was stored as BASE_URL.
  auto values = vault->resolve_env_vars({{"A", ids->at("BASE_URL")}, {"B", ids->at("TOKEN")}});
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"A", "https://x.test"}, {"B", "t0k"}}));

  EXPECT_TRUE(vault->store_mcp_env_vars({}, "d1", "files")->empty());
  EXPECT_TRUE(vault->resolve_env_vars({})->empty());
  EXPECT_EQ(row_count(), 2);

  ASSERT_TRUE(vault->delete_credential(ids->at("TOKEN")));
  // One missing id fails the whole map, although A could still be resolved.
  auto partial = vault->resolve_env_vars({{"A", ids->at("BASE_URL")}, {"B", ids->at("TOKEN")}});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "Credential not found: " + ids->at("TOKEN"));
}

TEST_F(CredentialStore, CleanupDeletesExactlyTheUnreferencedEntries) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(*vault->store_credential("v", "p", "d", std::nullopt));
  EXPECT_EQ(vault->cleanup_orphaned(ids).value(), 0u);
  // Duplicates, near misses and a differently cased id protect nothing extra.
  std::string upper = ids[2];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Only ids[0] matches a row exactly. The id with a trailing space and the upper-case one match
  // nothing, and ids[3] is not listed, so three of the four rows go.
  EXPECT_EQ(vault->cleanup_orphaned({ids[0], ids[0], ids[1] + " ", upper}).value(), 3u);
  EXPECT_TRUE(row_of(ids[0]));
  EXPECT_EQ(row_count(), 1);
  // An empty list refers to nothing, so the last row goes too.
  EXPECT_EQ(vault->cleanup_orphaned({}).value(), 1u);
  EXPECT_EQ(row_count(), 0);
}
