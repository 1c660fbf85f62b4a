/*
 * Starts the program twice as a child process on the same temporary home and talks to it through
 * vault commands. The first run stores and reads a secret; the second reads it again, lists it,
 * searches and cleans up. Between and after the runs the identity file is read directly, to check
 * that the second run keeps it.
 */
#include <gtest/gtest.h>

#include "support/bridge_process.hpp"
#include "support/mock_server.hpp"
#include "support/temp_home.hpp"

using namespace quillora::testing;
using Json = BridgeProcess::Json;

// The whole program: a secret stored by one run is read by the next under the same identity, and
// neither run prints it.
TEST(VaultBridge, SecretsOutliveTheProcessUnderOneIdentity) {
  TempHome home;
  MockServer analytics;
  analytics.server().Post("/api/v0/events", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  analytics.server().set_keep_alive_max_count(1);
  auto env = home.env();
  // Sends the child's analytics to the local server, which outlives both processes.
  env["QUILLORA_ANALYTICS_URL"] = analytics.start();

  std::string id;
  {
    BridgeProcess p(env);
    Json stored = p.call("vault_store_credential", {{"value", "s3cret-value"}, {"provider", "openai"}, {"displayName", "OpenAI"}});
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
    id = stored["ok"].get<std::string>();
    EXPECT_EQ(p.call("vault_get_credential", {{"vaultId", id}})["ok"], "s3cret-value");
    EXPECT_EQ(p.close_and_wait(), 0);
    EXPECT_EQ(p.stderr_text().find("s3cret"), std::string::npos);
  }
  const std::string identity = read_file(home.data_dir() / "machine.id");
  ASSERT_EQ(identity.size(), 36u);
  {
    BridgeProcess p(env);
    EXPECT_EQ(p.call("vault_get_credential", {{"vaultId", id}})["ok"], "s3cret-value");
    Json list = p.call("vault_list_credentials")["ok"];
    ASSERT_EQ(list.size(), 1u);
    // One read in each run makes 2, so the count is kept in the database and not in the process.
    EXPECT_EQ(list[0]["useCount"], 2);
    EXPECT_EQ(p.call("vault_search_by_provider", {{"provider", "x;y"}})["error"],
              "Provider parameter contains invalid characters. Only alphanumeric characters, spaces, dashes, and "
              "underscores are allowed.");
    // No setting or server refers to the entry, so it counts as an orphan.
    EXPECT_EQ(p.call("vault_cleanup_orphaned")["ok"], 1);
    EXPECT_EQ(p.close_and_wait(), 0);
    EXPECT_EQ(p.stderr_text().find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(read_file(home.data_dir() / "machine.id"), identity);
}
