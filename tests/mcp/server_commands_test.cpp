// The MCP commands as the page calls them: stored server records with their secrets in the vault,
// connections started from them, the runtime queries and tool calls.
#include <gtest/gtest.h>

#include "chat/desks.hpp"
#include "chat/chat_fixture.hpp"
#include "db/typed_columns.hpp"
#include "mcp/registry.hpp"
#include "mcp/security.hpp"
#include "mcp_support.hpp"
#include "support/log_capture.hpp"
#include "vault/credential_vault.hpp"

namespace qt = quillora::testing;
using namespace quillora;
using quillora::testing::run_task;

namespace {

// The tests drive the commands by name through app, the way the page does, and then look behind
// them: at the rows in mcp_servers, the vault, the captured analytics, logs and events, and the
// registry itself. The helpers work in desk unless told otherwise; other_desk serves to show that
// a command keeps to the desk it was given.
class McpServerCommandsTest : public ::testing::Test {
 protected:
  // The desks must exist before a server is added, because a server row refers to its desk: adding
  // one to an unknown desk ends in a foreign key error. The registry is taken from the
  // application's states instead of being created here, so that direct queries on it can be set
  // beside what the commands answer.
  void SetUp() override {
    qt::use_built_node_runtime();
    auto d = chat::create_desk({"Work", std::nullopt, "Engineering", std::nullopt, std::nullopt});
    ASSERT_TRUE(d) << d.error();
    desk = d->id;
    auto other = chat::create_desk({"Home", std::nullopt, "Personal", std::nullopt, std::nullopt});
    ASSERT_TRUE(other) << other.error();
    other_desk = other->id;
    registry = app.t.app->states().get<mcp::MCPRegistry>();
  }
  // Disconnecting comes first, since a server a test left connected would otherwise be counted as
  // a leaked child. The environment variable belongs to the whole process and would outlast this
  // test if it stayed set.
  void TearDown() override {
    run_task(registry->disconnect_all());
    EXPECT_TRUE(qt::live_children().empty()) << "a server process was left running";
    unsetenv("QUILLORA_NODE_RUNTIME_DIR");
  }

  Json ok(const std::string& cmd, Json args) { return app.ok(cmd, std::move(args)); }
  std::string err(const std::string& cmd, Json args) { return app.err(cmd, std::move(args)); }

  // server-everything over stdio: its get-env tool answers the child's environment.
  static Json everything_config(const std::string& name, Json env = Json::object()) {
    return {{"name", name},          {"transport_type", "Stdio"}, {"command", "node"},
            {"args", Json::array({qt::peer_package_main("server-everything"), "stdio"})},
            {"env", std::move(env)}, {"working_dir", nullptr},    {"url", nullptr},
            {"headers", Json::object()}};
  }
  // Leaves out working_dir and url, where everything_config sends them as null. Both forms are
  // accepted, and the first test sees the missing working_dir come back as null in the answer to
  // mcp_add_server.
  static Json fixture_config(const std::string& name, Json env = Json::object()) {
    return {{"name", name}, {"transport_type", "Stdio"}, {"command", "node"},
            {"args", Json::array({qt::fixture_script()})}, {"env", std::move(env)}, {"headers", Json::object()}};
  }
  // Has no command key at all, as an HTTP server starts no process. Secrets travel in headers
  // here; a test that needs an environment sets env on the result.
  static Json http_config(const std::string& name, const std::string& url, Json headers = Json::object()) {
    return {{"name", name},           {"transport_type", "HttpStreamable"}, {"args", Json::array()},
            {"env", Json::object()}, {"url", url},                         {"headers", std::move(headers)}};
  }
  // An empty desk_id stands for the fixture's own desk. The row id is read from the command's
  // answer, with 0 as the result when the answer has no id.
  int64_t add(const Json& config, const std::string& desk_id = "") {
    Json r = ok("mcp_add_server", {{"deskId", desk_id.empty() ? desk : desk_id}, {"config", config}});
    return r.value("id", int64_t{0});
  }
  // Commands that deal with running connections, such as connect, disconnect and the server
  // queries, take serverId as text, and the status map is keyed by the same text. Commands on the
  // stored record (update, delete, log error) take the number, so tests use this only for the
  // first kind and for building SQL.
  std::string id_text(int64_t id) { return std::to_string(id); }
  // Answers the desk's status summary (connected, tools_count and so on), not the server's own. It
  // works in desk only, so a server added to other_desk can't be started with it.
  Json connect(int64_t id) { return ok("mcp_connect_server", {{"deskId", desk}, {"serverId", id_text(id)}}); }
  // The child's environment as server-everything's get-env tool reports it.
  Json child_env(const std::string& desk_id) {
    // Finds the tool by name alone, so a connected server in the desk has to offer get-env. The
    // tool's answer is JSON inside a text item, which is why it is parsed a second time; text that
    // doesn't parse gives a null value.
    Json r = ok("mcp_call_tool", {{"deskId", desk_id}, {"toolName", "get-env"}, {"arguments", Json::object()}});
    auto env = parse_json(r["content"][0]["text"].get<std::string>());
    return env ? *env : Json();
  }
  // The text of col goes into the SQL as it stands, so a caller can pass an expression over
  // several columns as well as one name. SQL NULL comes back as the word NULL, which keeps it
  // apart from an empty column. A missing row fails the test.
  std::string column(int64_t id, const std::string& col) {
    auto c = app.db();
    auto st = c.prepare("SELECT " + col + " FROM mcp_servers WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(db::first_row(*st));
    return st->is_null(0) ? "NULL" : st->column_text(0);
  }
  // The column must hold JSON text, because the parse result is dereferenced without a check. An
  // empty column doesn't qualify; a server without secrets does, as it stores "{}".
  Json id_map(int64_t id, const std::string& col) { return *parse_json(column(id, col)); }
  // The assertion needs a function returning void, and when it fails it leaves only this helper:
  // the test is marked as failed but carries on after the call.
  void exec(const std::string& sql) { ASSERT_TRUE(app.db().execute_batch(sql)); }

  qt::ChatApp app;
  std::string desk, other_desk;
  // Declared after app, so the fixture's reference to the registry is released before the
  // application is destroyed.
  std::shared_ptr<mcp::MCPRegistry> registry;
};

}  // namespace

// Follows one server from the answer of the add command to its row, its vault entries and the
// listing, then adds one without secrets for comparison.
TEST_F(McpServerCommandsTest, AddedSecretsLiveOnlyInTheVaultAndTheListingShowsTheRow) {
  Json config = fixture_config("fx", {{"API_KEY", "s3cret-env"}});
  // Headers on a Stdio server let a single record fill both id columns, one from env and one from
  // headers.
  config["headers"] = {{"X-Token", "s3cret-header"}};
  Json added = ok("mcp_add_server", {{"deskId", desk}, {"config", config}});
  const int64_t id = added["id"];
  // The answer is built in memory: plain secrets, RFC 3339 times.
  EXPECT_EQ(added["env"], Json({{"API_KEY", "s3cret-env"}}));
  EXPECT_EQ(added["headers"], Json({{"X-Token", "s3cret-header"}}));
  EXPECT_TRUE(added["createdAt"].get<std::string>().ends_with("+00:00")) << added["createdAt"];
  EXPECT_EQ(added["workingDir"], nullptr);
  EXPECT_EQ(added["isActive"], true);

  // The row names vault entries only.
  const std::string row = column(id,
                                 "name || command || args || env || credential_vault_ids || working_dir || url || "
                                 "headers || headers_vault_ids");
  // Both secrets begin with "s3cret", so this one search over the joined columns covers the
  // environment value and the header value.
  EXPECT_EQ(row.find("s3cret"), std::string::npos) << row;
  EXPECT_EQ(column(id, "env"), "");
  EXPECT_EQ(column(id, "headers"), "");
  Json env_ids = id_map(id, "credential_vault_ids"), header_ids = id_map(id, "headers_vault_ids");
  ASSERT_EQ(env_ids.size(), 1u);
  ASSERT_EQ(header_ids.size(), 1u);
  auto vault = vault::CredentialVault::open();
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->get_credential(env_ids["API_KEY"].get<std::string>()), "s3cret-env");
  EXPECT_EQ(vault->get_credential(header_ids["X-Token"].get<std::string>()), "s3cret-header");
  // The metadata is built from the server name, the header name and the desk id, so an entry can
  // be recognised without reading its secret.
  Json meta = ok("vault_get_credential_metadata", {{"vaultId", header_ids["X-Token"]}});
  EXPECT_EQ(meta["displayName"], "fx - X-Token header (" + desk + ")");
  EXPECT_EQ(meta["metadata"], Json({{"desk_id", desk}, {"header_name", "X-Token"}, {"server_name", "fx"}}));

  // The workspace type comes from the desk the server was added to ("Engineering" for desk,
  // "Personal" for other_desk), and the transport is reported in lower case although the
  // configuration says "Stdio".
  auto event = app.analytics.wait_event("mcp_server_added");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["props"]["workspace_type"], "Engineering");
  EXPECT_EQ((*event)["props"]["transport_type"], "stdio");

  // The listing reads the row: the database's times, no secrets, empty texts for absent values.
  Json list = ok("mcp_list_servers", {{"deskId", desk}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["env"], Json::object());
  EXPECT_EQ(list[0]["headers"], Json::object());
  EXPECT_EQ(list[0]["workingDir"], "");
  EXPECT_EQ(list[0]["url"], "");
  // 19 characters is a date and time to the second without an offset: 10 for the date, 1 between,
  // 8 for the time. The answer to the add command ends in "+00:00" instead, so the two texts for
  // the same server differ in form.
  EXPECT_EQ(list[0]["createdAt"].get<std::string>().size(), 19u);
  EXPECT_EQ(ok("mcp_list_servers", {{"deskId", other_desk}}), Json::array());

  // Without secrets both id columns hold "{}" and no vault entry is written.
  const int64_t plain = add(http_config("plain", "http://127.0.0.1:1/mcp"));
  EXPECT_EQ(column(plain, "credential_vault_ids"), "{}");
  EXPECT_EQ(column(plain, "headers_vault_ids"), "{}");
  // The two entries are those of the first server, one for its variable and one for its header.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM credentials_vault"), 2);
}

TEST_F(McpServerCommandsTest, RefusedConfigurationsStoreNothing) {
  // The expected text is taken from the validator itself. The test therefore pins that the command
  // passes the message on unchanged, not how it is worded.
  const std::string bad_package = mcp::validate_npm_package_name("Bad/Name").error();
  Json npx_bad = fixture_config("npx-bad");
  npx_bad["command"] = "npx";
  npx_bad["args"] = {"-y", "Bad/Name"};
  // With "-y" as the only argument there is no package name to refuse, so the error that comes
  // back is the one for the environment variable.
  Json npx_only_y = fixture_config("npx-y", {{"LD_PRELOAD", "x"}});
  npx_only_y["command"] = "npx";
  npx_only_y["args"] = {"-y"};
  struct Case {
    Json config;
    std::string desk_id;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {npx_bad, desk, bad_package},
      {npx_only_y, desk, mcp::validate_env_vars({{"LD_PRELOAD", "x"}}).error()},
      {fixture_config("missing-desk", {{"API_KEY", "v"}}), "no-such-desk", "FOREIGN KEY constraint failed"},
      // A name with "=" would be another variable in the child.
      {fixture_config("smuggler", {{"NODE_OPTIONS=--require /tmp/x.js --title", "v"}}), desk,
       "Environment variable name 'NODE_OPTIONS=--require /tmp/x.js --title' contains invalid characters"},
      {fixture_config("nameless", {{"", "v"}}), desk, "Environment variable name cannot be empty"},
  };
  // The unknown desk is left out of the test-connection half, since mcp_test_connection takes no
  // desk and could not fail for that reason.
  for (const auto& k : cases) {
    EXPECT_EQ(err("mcp_add_server", {{"deskId", k.desk_id}, {"config", k.config}}), k.error) << k.config["name"];
    // The same checks guard a test run, without a prefix.
    if (k.desk_id == desk)
      EXPECT_EQ(err("mcp_test_connection", {{"config", k.config}}), k.error) << k.config["name"];
  }
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM mcp_servers"), 0);
  // The missing-desk case matters most here: its configuration passes the checks and carries a
  // secret, and the failed insert of the row must leave no vault entry behind.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM credentials_vault"), 0);
  // An update is checked the same way.
  const int64_t kept = add(fixture_config("kept"));
  EXPECT_EQ(err("mcp_update_server", {{"serverId", kept}, {"config", fixture_config("kept", {{"A=B", "v"}})}}),
            "Environment variable name 'A=B' contains invalid characters");
  // Clears the row kept for the update check, so that the count at the end sees the HTTP server
  // alone.
  exec("DELETE FROM mcp_servers");
  // An HTTP server's environment is not checked.
  Json http = http_config("http", "http://127.0.0.1:1/mcp");
  http["env"] = {{"PATH", "/x"}};
  add(http);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM mcp_servers"), 1);
}

// Goes through the life of a stored secret: resolved on connect, kept or merged on update, and
// finally missing from the vault. The child's own view of its environment is the evidence.
TEST_F(McpServerCommandsTest, ConnectingPutsTheVaultSecretsBack) {
  const int64_t id = add(everything_config("everything", {{"API_KEY", "first-value"}}));
  // A plain environment in the row is ignored once the row names vault entries.
  exec("UPDATE mcp_servers SET env = '{\"PLAIN\":\"ignored\"}' WHERE id = " + id_text(id));
  Json summary = connect(id);
  EXPECT_EQ(summary["connected"], true);
  EXPECT_GT(summary["tools_count"].get<int>(), 0);
  Json env = child_env(desk);
  EXPECT_EQ(env["API_KEY"], "[redacted]");  // the vault's value reached the child; echoed back, it is hidden
  EXPECT_FALSE(env.contains("PLAIN"));

  // An update without env keeps the stored ids; one with a new and a changed variable merges them.
  exec("INSERT INTO mcp_server_capabilities (server_id, capability_type, name, namespaced_name) VALUES (" + id_text(id) +
       ", 'tool', 't', 't')");
  // Remembered to tell two kinds of update apart: one that leaves env empty must keep this id, and
  // one that sends a new value must replace it.
  const std::string first_id = id_map(id, "credential_vault_ids")["API_KEY"];
  Json updated = ok("mcp_update_server", {{"serverId", id}, {"config", everything_config("renamed")}});
  EXPECT_EQ(updated["name"], "renamed");
  EXPECT_EQ(updated["deskId"], desk);
  // An empty env in an update means "no change", not "remove the secrets". Code that overwrote the
  // column with the new, empty map would lose the key the user had stored.
  EXPECT_EQ(id_map(id, "credential_vault_ids")["API_KEY"], first_id);
  // The capability row inserted by hand before the update is gone: what was recorded for the old
  // configuration doesn't survive a change of it.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM mcp_server_capabilities"), 0);
  // The update dropped the connection.
  EXPECT_EQ(ok("mcp_get_status", {{"deskId", desk}})["connected"], false);

  ok("mcp_update_server", {{"serverId", id}, {"config", everything_config("renamed", {{"API_KEY", "second-value"}, {"EXTRA", "e"}})}});
  Json ids = id_map(id, "credential_vault_ids");
  // A changed value gets an entry under a new id instead of being written into the old one. The
  // map then has two names, API_KEY and the added EXTRA.
  EXPECT_NE(ids["API_KEY"], first_id);
  EXPECT_EQ(ids.size(), 2u);
  // The update closed the connection, so a new child has to be started before its environment can
  // show the merged variables.
  connect(id);
  env = child_env(desk);
  EXPECT_EQ(env["API_KEY"], "[redacted]");  // the new value: the old one would not be hidden
  EXPECT_EQ(env["EXTRA"], "e");

  EXPECT_EQ(err("mcp_update_server", {{"serverId", 999}, {"config", everything_config("x")}}), db::no_rows_error);

  // A vault entry that went away fails the connect before anything starts.
  exec("UPDATE mcp_servers SET credential_vault_ids = '{\"API_KEY\":\"gone\"}' WHERE id = " + id_text(id));
  // Stops the child started above. If it kept running, the check below for no live children would
  // count it and say nothing about the failed connect.
  ok("mcp_disconnect_server", {{"deskId", desk}, {"serverId", id_text(id)}});
  std::string e = err("mcp_connect_server", {{"deskId", desk}, {"serverId", id_text(id)}});
  EXPECT_TRUE(e.starts_with("Failed to resolve env vars from vault: ")) << e;
  EXPECT_TRUE(qt::live_children().empty());
}

// Two servers share one URL and differ only in their Authorization header, so their different
// outcomes show that each connect sent the header stored for its own record.
TEST_F(McpServerCommandsTest, HttpHeadersComeBackFromTheVault) {
  qt::HttpPeer peer({qt::fixture_script(), "--http", "--bearer", "tok-123"});
  const int64_t id = add(http_config("bearer", peer.url(), {{"Authorization", "Bearer tok-123"}}));
  const int64_t wrong = add(http_config("wrong", peer.url(), {{"Authorization", "Bearer nope"}}));
  Json summary = connect(id);
  EXPECT_EQ(summary["connected"], true);
  EXPECT_EQ(summary["tools_count"], 7);
  EXPECT_NE(err("mcp_connect_server", {{"deskId", desk}, {"serverId", id_text(wrong)}}), "");
  Json statuses = ok("mcp_get_all_server_statuses", {{"deskId", desk}});
  EXPECT_EQ(statuses[id_text(id)]["status"], "Connected");
  EXPECT_EQ(statuses[id_text(wrong)]["status"], "Error");
  // A server that failed to connect is known to the desk but has no capabilities, which gives this
  // message. An id the desk has never seen gives "Server not found" instead.
  EXPECT_EQ(err("mcp_get_server_capabilities", {{"deskId", desk}, {"serverId", id_text(wrong)}}),
            "No capabilities found for server");
  EXPECT_EQ(ok("mcp_get_server_capabilities", {{"deskId", desk}, {"serverId", id_text(id)}})["tools"].size(), 7u);

  // Points the header at a vault entry that doesn't exist. The connect then fails while resolving
  // headers, with its own prefix, as a missing environment entry does with another.
  exec("UPDATE mcp_servers SET headers_vault_ids = '{\"Authorization\":\"gone\"}' WHERE id = " + id_text(wrong));
  std::string e = err("mcp_connect_server", {{"deskId", desk}, {"serverId", id_text(wrong)}});
  EXPECT_TRUE(e.starts_with("Failed to resolve headers from vault: ")) << e;
}

TEST_F(McpServerCommandsTest, OnlyActiveRowsOfTheDeskConnect) {
  const int64_t inactive = add(fixture_config("inactive"));
  exec("UPDATE mcp_servers SET is_active = 0 WHERE id = " + id_text(inactive));
  const int64_t foreign = add(fixture_config("foreign"), other_desk);
  // Four different reasons give the same error: a row that is switched off, a row of another desk,
  // an id without a row, and text that isn't a number.
  for (const std::string& id : {id_text(inactive), id_text(foreign), std::string("12345"), std::string("abc")})
    EXPECT_EQ(err("mcp_connect_server", {{"deskId", desk}, {"serverId", id}}), db::no_rows_error) << id;
  // The refused connects left no Error status behind: the record lookup failed before the registry
  // had anything to note for the desk.
  EXPECT_EQ(ok("mcp_get_all_server_statuses", {{"deskId", desk}}), Json::object());
  EXPECT_EQ(err("mcp_list_tools", {{"deskId", desk}}), "No clients found for desk: " + desk);
  // Disconnecting a server the desk doesn't have counts as success and answers null.
  EXPECT_EQ(ok("mcp_disconnect_server", {{"deskId", desk}, {"serverId", "77"}}), nullptr);
  // The desk's one row is inactive and the other server belongs to other_desk, so nothing is left
  // to connect and the answer is an empty list, not an error.
  EXPECT_EQ(ok("mcp_auto_connect_desk_servers", {{"deskId", desk}}), Json::array());
}

TEST_F(McpServerCommandsTest, AutoConnectGoesNewestFirstAndReportsPartialResults) {
  add(fixture_config("oldest"));
  Json broken = fixture_config("broken");
  // The script doesn't exist, so this server can't start. It is added between the two good ones:
  // going newest first, the failure comes in the middle, and "oldest" in the result proves that
  // the run went on after it.
  broken["args"] = {"/nonexistent/server.mjs"};
  add(broken);
  add(fixture_config("newest"));
  qt::LogCapture logs;
  Json names = ok("mcp_auto_connect_desk_servers", {{"deskId", desk}});
  EXPECT_EQ(names, Json({"newest", "oldest"}));
  EXPECT_NE(logs.text().find("Auto-connecting 3 servers for desk: " + desk), std::string::npos);
  EXPECT_NE(logs.text().find("❌ [MCP] Connection failed: broken - "), std::string::npos);
  EXPECT_NE(logs.text().find("Auto-connection partial: 2/3 servers connected"), std::string::npos);
  Json summary = ok("mcp_get_status", {{"deskId", desk}});
  // Each fixture server offers 7 tools, 1 resource and 1 prompt. Two connected servers give 14, 2
  // and 2; the broken one adds nothing.
  EXPECT_EQ(dump_json(summary), R"({"connected":true,"tools_count":14,"resources_count":2,"prompts_count":2})");
  EXPECT_EQ(ok("mcp_list_tools", {{"deskId", desk}}).size(), 14u);
}

TEST_F(McpServerCommandsTest, DeletingDropsTheConnectionAndCascades) {
  const int64_t id = add(fixture_config("fx", {{"API_KEY", "v"}}));
  connect(id);
  exec("INSERT INTO mcp_server_capabilities (server_id, capability_type, name, namespaced_name) VALUES (" + id_text(id) +
       ", 'tool', 't', 't')");
  // One error is tied to the server and the next is not, so the delete further down can show that
  // it removes the first and spares the second.
  ok("mcp_log_error", {{"deskId", desk}, {"serverId", id}, {"errorType", "x"}, {"errorMessage", "m"}, {"stackTrace", "s"}});
  ok("mcp_log_error", {{"deskId", desk}, {"errorType", "y"}, {"errorMessage", "n"}});
  {
    // A left-out serverId is stored as NULL, while a left-out stackTrace becomes empty text. The
    // block lets the statement and the database handle go out of scope before the delete that
    // follows.
    auto c = app.db();
    auto st = c.prepare("SELECT server_id IS NULL, stack_trace FROM mcp_errors WHERE error_type = 'y'");
    ASSERT_TRUE(db::first_row(*st));
    EXPECT_EQ(st->column_int(0), 1);
    EXPECT_EQ(st->column_text(1), "");
  }
  // Another desk's id deletes the row but leaves this desk's connection alone.
  EXPECT_EQ(ok("mcp_delete_server", {{"serverId", id}, {"deskId", other_desk}}), nullptr);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM mcp_servers"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM mcp_server_capabilities"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM mcp_errors"), 1);  // the one without a server
  // Deleting a server takes its capabilities and errors along but not its vault entry: the one for
  // API_KEY is still there.
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM credentials_vault"), 1);
  EXPECT_EQ(ok("mcp_get_status", {{"deskId", desk}})["connected"], true);

  const int64_t second = add(fixture_config("second"));
  connect(second);
  ok("mcp_delete_server", {{"serverId", second}, {"deskId", desk}});
  // With the matching desk the client is closed, yet the desk keeps a Disconnected status for the
  // deleted id instead of forgetting it.
  EXPECT_EQ(ok("mcp_get_all_server_statuses", {{"deskId", desk}})[id_text(second)]["status"], "Disconnected");
  qt::LogCapture logs;
  // An id without a row is no error either. The log line then uses a name made from the id,
  // "server-4242", as there is no record to read one from.
  EXPECT_EQ(ok("mcp_delete_server", {{"serverId", 4242}, {"deskId", desk}}), nullptr);
  EXPECT_NE(logs.text().find("Deleted: server-4242 (ID: 4242)"), std::string::npos);
}

// A test run really starts the server and reads its capabilities, with the secret taken straight
// from the configuration. Afterwards the database, the vault, the processes, the registry and the
// events must all look as if it had not happened.
TEST_F(McpServerCommandsTest, TestConnectionLeavesNoTrace) {
  Json caps = ok("mcp_test_connection", {{"config", fixture_config("probe", {{"API_KEY", "v"}})}});
  EXPECT_EQ(caps["tools"].size(), 7u);
  EXPECT_EQ(caps["resources"].size(), 1u);
  EXPECT_EQ(caps["prompts"].size(), 1u);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM mcp_servers"), 0);
  EXPECT_EQ(app.count("SELECT COUNT(*) FROM credentials_vault"), 0);
  EXPECT_TRUE(qt::live_children().empty());
  EXPECT_TRUE(run_task(registry->get_desk_status_map(desk)).empty());
  EXPECT_EQ(run_task(registry->list_tools(desk)).error(), "No clients found for desk: " + desk);  // no client entered it
  EXPECT_TRUE(app.t.events->take().empty());
  // An HTTP configuration with PATH in its environment passes the checks and fails only on connecting.
  Json http = http_config("h", "http://127.0.0.1:1/mcp");
  http["env"] = {{"PATH", "/x"}};
  std::string e = err("mcp_test_connection", {{"config", http}});
  EXPECT_TRUE(e.starts_with("Failed to establish HTTP connection: ")) << e;
}

TEST_F(McpServerCommandsTest, QueriesAndCallsRouteToTheServerThatOffersThem) {
  const int64_t a = add(fixture_config("a"));
  // The prefix turns this server's tools into "b.echo", "b.args" and so on, so the two servers
  // share no tool name and each call below has one possible target.
  Json prefixed = fixture_config("b", {{"FIXTURE_TOOL_PREFIX", "b."}});
  const int64_t b = add(prefixed);
  connect(a);
  connect(b);
  const Json no_args = Json::object();
  // Names with and without a dot are found through the tool index.
  EXPECT_EQ(ok("mcp_call_tool", {{"deskId", desk}, {"toolName", "echo"}, {"arguments", {{"text", "plain"}}}})["content"][0]["text"],
            "plain");
  EXPECT_EQ(ok("mcp_call_tool", {{"deskId", desk}, {"toolName", "b.echo"}, {"arguments", {{"text", "dotted"}}}})["content"][0]["text"],
            "dotted");
  EXPECT_EQ(err("mcp_call_tool", {{"deskId", desk}, {"toolName", "x.none"}, {"arguments", no_args}}),
            "Tool 'x.none' not found in desk " + desk);
  // The same failure through the two commands: execute_mcp_tool puts "Tool execution failed: " in
  // front, while mcp_call_tool passes the registry's text on as it is.
  EXPECT_EQ(err("execute_mcp_tool", {{"deskId", desk}, {"toolName", "none"}, {"parameters", nullptr}}),
            "Tool execution failed: Tool 'none' not found in desk " + desk);
  // The args tool tells what arguments reached the server. Null parameters arrive as no arguments
  // at all, and so does the empty array sent to mcp_call_server_tool below.
  EXPECT_EQ(ok("execute_mcp_tool", {{"deskId", desk}, {"toolName", "b.args"}, {"parameters", nullptr}})["content"][0]["text"],
            "\"none\"");
  // A null value is allowed in execute_mcp_tool, but leaving the key out of mcp_call_tool is
  // refused while the command's arguments are read, before a tool is looked up.
  EXPECT_EQ(err("mcp_call_tool", {{"deskId", desk}, {"toolName", "echo"}}),
            "invalid args `arguments` for command `mcp_call_tool`: command mcp_call_tool missing required key arguments");
  EXPECT_EQ(ok("mcp_call_server_tool",
               {{"deskId", desk}, {"serverId", id_text(a)}, {"toolName", "args"}, {"arguments", Json::array()}})["content"][0]["text"],
            "\"none\"");

  // Resources and prompts without a server id go to a connected server that lists them.
  EXPECT_EQ(ok("mcp_get_resource", {{"deskId", desk}, {"uri", "fixture://notes"}})["contents"][0]["text"], "notes");
  EXPECT_EQ(ok("mcp_get_prompt", {{"deskId", desk}, {"name", "greet"}, {"arguments", {{"who", "Ada"}}}})["messages"][0]["content"]["text"],
            "hello Ada");
  // When no connected server lists the URI, the server id falls back to "default". No client has
  // that id here, hence the wording of the error.
  EXPECT_EQ(err("mcp_get_resource", {{"deskId", desk}, {"uri", "fixture://none"}}),
            "No client found for server default in desk " + desk);
  EXPECT_EQ(err("mcp_get_prompt", {{"deskId", other_desk}, {"name", "greet"}, {"arguments", nullptr}}),
            "No clients found for desk: " + other_desk);
  EXPECT_EQ(err("mcp_get_server_resource", {{"deskId", desk}, {"serverId", "999"}, {"uri", "fixture://notes"}}),
            "No client found for server 999 in desk " + desk);
  EXPECT_EQ(ok("mcp_get_server_prompt", {{"deskId", desk}, {"serverId", id_text(b)}, {"name", "greet"}, {"arguments", nullptr}})
                ["messages"][0]["content"]["text"],
            "hello nobody");

  Json caps = ok("mcp_get_desk_capabilities", {{"deskId", desk}});
  EXPECT_EQ(caps["tools"].size(), 14u);
  EXPECT_EQ(ok("mcp_list_resources", {{"deskId", desk}}).size(), 2u);
  EXPECT_EQ(ok("mcp_list_prompts", {{"deskId", desk}}).size(), 2u);
  EXPECT_EQ(err("mcp_get_server_capabilities", {{"deskId", desk}, {"serverId", "999"}}), "Server not found");

  // After the last server went away the desk's map stays: empty lists, not an error.
  ok("mcp_disconnect_server", {{"deskId", desk}, {"serverId", id_text(a)}});
  ok("mcp_disconnect_server", {{"deskId", desk}, {"serverId", id_text(b)}});
  EXPECT_EQ(ok("mcp_list_tools", {{"deskId", desk}}), Json::array());
  EXPECT_EQ(dump_json(ok("mcp_get_status", {{"deskId", desk}})),
            R"({"connected":false,"tools_count":0,"resources_count":0,"prompts_count":0})");
  // The status query works for a desk that never had a connection and answers zeros, whereas
  // listing its tools or fetching a prompt from it is an error.
  EXPECT_EQ(ok("mcp_get_status", {{"deskId", other_desk}})["tools_count"], 0);
}

TEST_F(McpServerCommandsTest, TokenResetDeletesTokenFilesAndReconnectsEveryDesk) {
  namespace fs = std::filesystem;
  const fs::path root = app.t.home.root();
  const fs::path tokens = root / ".mcp";
  // Stops the test unless HOME is the temporary folder. The command below deletes files under
  // .mcp, and this keeps it away from the real home of whoever runs the tests.
  ASSERT_EQ(std::string(std::getenv("HOME")), root.string());
  qt::LogCapture logs;
  // Without a folder it is created and nothing else happens to the files.
  const std::string summary_none =
      "MCP OAuth tokens cleared and 0 servers restarted. Servers will need to re-authenticate on next tool use.";
  EXPECT_EQ(ok("clear_mcp_oauth_tokens", Json::object()), summary_none);
  EXPECT_TRUE(fs::is_directory(tokens));
  // The new folder is open to its owner only, as it is meant to hold tokens.
  EXPECT_EQ(fs::status(tokens).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(logs.text().find("📁 Created .mcp directory at " + tokens.string()), std::string::npos);

  // Of these files only a.json and deep/er/b.json are to go. The search enters subfolders, matches
  // ".json" in exactly this case, so token.JSON stays, and passes over links both to folders and
  // to files, so outside/c.json stays too.
  qt::write_file(tokens / "a.json", "{}");
  qt::write_file(tokens / "deep" / "er" / "b.json", "{}");
  qt::write_file(tokens / "keep.txt", "x");
  qt::write_file(tokens / "token.JSON", "x");
  qt::write_file(tokens / "noext", "x");
  qt::write_file(root / "outside" / "c.json", "{}");
  fs::create_directory_symlink(root / "outside", tokens / "linked-dir");
  fs::create_symlink(root / "outside" / "c.json", tokens / "linked.json");
  add(fixture_config("fx"));
  add(fixture_config("other"), other_desk);
  add(fixture_config("third"), other_desk);

  // One server in desk and two in other_desk make 3. None of them was connected before, so the
  // command starts the desks' stored servers and not just those already running.
  EXPECT_EQ(ok("clear_mcp_oauth_tokens", Json::object()),
            "MCP OAuth tokens cleared and 3 servers restarted. Servers will need to re-authenticate on next tool use.");
  EXPECT_FALSE(fs::exists(tokens / "a.json"));
  EXPECT_FALSE(fs::exists(tokens / "deep" / "er" / "b.json"));
  // Only files are removed; the folders that held them stay, even when empty.
  EXPECT_TRUE(fs::is_directory(tokens / "deep" / "er"));
  for (const char* kept : {"keep.txt", "token.JSON", "noext"}) EXPECT_TRUE(fs::exists(tokens / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(tokens / "linked-dir"));
  EXPECT_TRUE(fs::is_symlink(tokens / "linked.json"));
  EXPECT_TRUE(fs::exists(root / "outside" / "c.json"));
  EXPECT_NE(logs.text().find("Deleted 2 token files: "), std::string::npos);
  EXPECT_EQ(ok("mcp_get_status", {{"deskId", other_desk}})["connected"], true);

  // A link in place of the folder is not followed.
  fs::remove_all(tokens);
  // Now .mcp itself is the link. If the command followed it, outside/c.json would match the
  // ".json" rule and be deleted.
  fs::create_directory_symlink(root / "outside", tokens);
  EXPECT_TRUE(ok("clear_mcp_oauth_tokens", Json::object()).get<std::string>().starts_with("MCP OAuth tokens cleared"));
  EXPECT_TRUE(fs::exists(root / "outside" / "c.json"));
}
