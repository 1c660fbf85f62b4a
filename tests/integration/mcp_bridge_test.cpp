// A desk's MCP servers through the headless bridge: stored once, brought back with their secrets
// by the auto-connect of the next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "chat/chat_fixture.hpp"
#include "mcp/mcp_support.hpp"
#include "support/bridge_process.hpp"

using namespace quillora;
namespace qt = quillora::testing;

namespace {
using McpBridgeJson = qt::BridgeProcess::Json;

// Sends one command and hands back what stands under "ok". A refusal is recorded as a failure with
// the full answer and the bridge's stderr, but the helper still returns, then with a null value,
// so callers carry on.
McpBridgeJson mcp_bridge_ok(qt::BridgeProcess& b, const std::string& cmd, const McpBridgeJson& args) {
  McpBridgeJson a = b.call(cmd, args);
  EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump() << "\n" << b.stderr_text();
  return a.value("ok", McpBridgeJson());
}
}  // namespace

TEST(McpBridge, DeskServersComeBackWithTheirSecretsAfterARestart) {
  qt::TempHome home;
  qt::AnalyticsReceiver analytics;
  qt::use_built_node_runtime();
  // The HTTP server is started with this bearer token, so http_config below has to send the same
  // one in its Authorization header.
  qt::HttpPeer peer({qt::fixture_script(), "--http", "--bearer", "bridge-token"});
  auto env = home.env();
  env["QUILLORA_ANALYTICS_URL"] = analytics.url();
  env["QUILLORA_NODE_RUNTIME_DIR"] = qt::node_runtime_dir();
  const McpBridgeJson stdio_config = {
      {"name", "everything"}, {"transport_type", "Stdio"}, {"command", "node"},
      {"args", {qt::peer_package_main("server-everything"), "stdio"}}, {"env", {{"SERVICE_KEY", "bridge-secret"}}},
      {"headers", McpBridgeJson::object()}};
  const McpBridgeJson http_config = {{"name", "checked"},
                                     {"transport_type", "HttpStreamable"},
                                     {"args", McpBridgeJson::array()},
                                     {"env", McpBridgeJson::object()},
                                     {"url", peer.url()},
                                     {"headers", {{"Authorization", "Bearer bridge-token"}}}};
  // Declared outside both blocks because the second run must ask for the desk that the first one
  // created.
  std::string desk;
  {
    qt::BridgeProcess p(env);
    desk = mcp_bridge_ok(p, "create_desk", {{"name", "Ops"}, {"category", "Work"}})["id"];
    mcp_bridge_ok(p, "mcp_add_server", {{"deskId", desk}, {"config", stdio_config}});
    mcp_bridge_ok(p, "mcp_add_server", {{"deskId", desk}, {"config", http_config}});
    // The process is ended before its stderr is searched, so that lines written during shutdown
    // are covered too.
    EXPECT_EQ(p.close_and_wait(), 0);
    EXPECT_EQ(p.stderr_text().find("bridge-secret"), std::string::npos);
    EXPECT_EQ(p.stderr_text().find("bridge-token"), std::string::npos);
  }
  {
    // Same env, so the same home. No server is added in this run: whatever connects has to come
    // from what the first run stored.
    qt::BridgeProcess p(env);
    EXPECT_EQ(mcp_bridge_ok(p, "mcp_auto_connect_desk_servers", {{"deskId", desk}}),
              McpBridgeJson({"checked", "everything"}));
    McpBridgeJson call = mcp_bridge_ok(
        p, "mcp_call_tool", {{"deskId", desk}, {"toolName", "get-env"}, {"arguments", McpBridgeJson::object()}});
    // The secret reached the server; what the server says back shows it only as "[redacted]".
    EXPECT_EQ(call.dump().find("bridge-secret"), std::string::npos);
    // Without this check the one above would also pass if the variable had never reached the
    // server.
    EXPECT_NE(call.dump().find("[redacted]"), std::string::npos) << call.dump();
    // The call names a tool but no server, so the bridge has to find the server itself. An answer
    // over HTTP also shows that the stored Authorization header came back whole.
    McpBridgeJson echo = mcp_bridge_ok(
        p, "mcp_call_tool", {{"deskId", desk}, {"toolName", "args"}, {"arguments", {{"via", "http"}}}});
    EXPECT_EQ(echo["content"][0]["text"], R"({"via":"http"})");
    auto event = p.wait_event("mcp_status_changed");
    EXPECT_TRUE(event);
    EXPECT_EQ(p.close_and_wait(), 0);
    EXPECT_EQ(p.stderr_text().find("bridge-secret"), std::string::npos);
  }
  // Clears the variable in the test process itself, so later tests here do not see it. The bridge
  // got its own copy through env.
  unsetenv("QUILLORA_NODE_RUNTIME_DIR");
}

// Killed with SIGKILL, the program leaves no server behind: neither one it started directly nor
// one that npx started below itself.
TEST(McpBridge, ServersEndWhenTheProgramIsKilled) {
  qt::TempHome home;
  qt::use_built_node_runtime();
  auto env = home.env();
  env["QUILLORA_ANALYTICS_URL"] = "http://127.0.0.1:9";
  env["QUILLORA_NODE_RUNTIME_DIR"] = qt::node_runtime_dir();
  // Process id and time together make the mark unique to this run, so servers left from another
  // run are not counted. It travels in the environment, which child processes inherit, so a server
  // started by npx carries it as well.
  const std::string mark = "run-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  const McpBridgeJson direct = {{"name", "direct"}, {"transport_type", "Stdio"}, {"command", "node"},
                                {"args", {qt::fixture_script()}}, {"env", {{"QT_KILL_MARK", mark}}},
                                {"headers", McpBridgeJson::object()}};
  // Offline mode keeps npx from downloading, so the package has to be found from working_dir. The
  // memory file goes into the temporary home.
  const McpBridgeJson via_npx = {
      {"name", "memory"}, {"transport_type", "Stdio"}, {"command", "npx"},
      {"args", {"-y", "@modelcontextprotocol/server-memory"}},
      {"env", {{"QT_KILL_MARK", mark}, {"npm_config_offline", "true"}, {"MEMORY_FILE_PATH", (home.root() / "m.json").string()}}},
      {"working_dir", qt::peers_dir()}, {"headers", McpBridgeJson::object()}};
  qt::BridgeProcess p(env);
  std::string desk = mcp_bridge_ok(p, "create_desk", {{"name", "Ops"}, {"category", "Work"}})["id"];
  mcp_bridge_ok(p, "mcp_add_server", {{"deskId", desk}, {"config", direct}});
  mcp_bridge_ok(p, "mcp_add_server", {{"deskId", desk}, {"config", via_npx}});
  // Both servers must be up before the kill, or finding no process afterwards would prove nothing.
  EXPECT_EQ(mcp_bridge_ok(p, "mcp_auto_connect_desk_servers", {{"deskId", desk}}).size(), 2u);
  const std::string entry = "QT_KILL_MARK=" + mark;
  auto running = qt::processes_with_env(entry);
  // A lower bound, since npx may put a shell or another helper process in between.
  EXPECT_GE(running.size(), 3u);  // the fixture, npx, and the server npx started
  // SIGKILL cannot be caught, so no shutdown code of the program runs and the servers have to end
  // without its help.
  kill(p.pid(), SIGKILL);
  EXPECT_TRUE(qt::eventually([&] { return qt::processes_with_env(entry).empty(); }))
      << qt::processes_with_env(entry).size() << " still running";
  unsetenv("QUILLORA_NODE_RUNTIME_DIR");
}

// A configuration that gives a field twice is refused, not read with the last value.
TEST(McpBridge, RepeatedConfigurationFieldsAreRefused) {
  qt::TempHome home;
  auto env = home.env();
  env["QUILLORA_ANALYTICS_URL"] = "http://127.0.0.1:9";
  qt::BridgeProcess p(env);
  // Sent as raw text because a JSON object built in the test would keep one "name" and the repeat
  // would be lost before sending.
  p.send_raw(R"({"id":1,"cmd":"mcp_test_connection","args":{"config":{"name":"a","transport_type":"Stdio",)"
             R"("command":"node","args":[],"env":{},"headers":{},"name":"b"}}})");
  auto answer = p.wait_answer(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "invalid args `config` for command `mcp_test_connection`: duplicate field `name`");
  // A name given twice inside a free-form map keeps its last value, as before.
  p.send_raw(R"({"id":2,"cmd":"mcp_test_connection","args":{"config":{"name":"a","transport_type":"Stdio",)"
             R"("command":"npx","args":["-y","Bad/Name"],"env":{"K":"1","K":"2"},"headers":{}}}})");
  // The complaint about "Bad/Name" shows that this configuration, with "K" given twice, was read
  // in full and got as far as the package name check.
  auto second = p.wait_answer(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)["error"].get<std::string>().starts_with("Invalid NPM package name format")) << second->dump();
  EXPECT_EQ(p.close_and_wait(), 0);
}
