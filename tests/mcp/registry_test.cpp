#include <gtest/gtest.h>
#include <signal.h>

#include "mcp/registry.hpp"
#include "mcp_support.hpp"
#include "support/test_app.hpp"

namespace qt = quillora::testing;
using namespace quillora;
using namespace quillora::mcp;
using quillora::testing::run_task;

namespace {

class McpRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::use_built_node_runtime();
    setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:9", 1);  // nothing listens there
    app = std::make_shared<AppContext>(Runtime::global(), events);
    MCPRegistry::Options options;
    options.tool_call_timeout_seconds = 1;
    registry = MCPRegistry::create(options);
  }
  void TearDown() override {
    run_task(registry->disconnect_all());
    registry.reset();
    EXPECT_TRUE(qt::live_children().empty()) << "a server process was left running";
    unsetenv("QUILLORA_NODE_RUNTIME_DIR");
    unsetenv("QUILLORA_ANALYTICS_URL");
  }
  Status connect(const std::string& desk, const std::string& id, MCPServerConfig c) {
    return run_task(registry->connect_server(desk, id, std::move(c), app));
  }
  void disconnect(const std::string& desk, const std::string& id) {
    ASSERT_TRUE(run_task(registry->disconnect_server(desk, id, app)));
  }
  // "status server_name error?" of every status event since the last look.
  std::vector<std::string> status_events() {
    std::vector<std::string> out;
    for (auto& [name, payload] : events->take()) {
      EXPECT_EQ(name, "mcp_status_changed");
      std::string s = payload["status"].get<std::string>() + " " + payload["server_name"].get<std::string>();
      if (!payload["error"].is_null()) s += " error";
      if (!payload["tools"].is_null()) s += " tools=" + std::to_string(payload["tools"].size());
      out.push_back(s);
    }
    return out;
  }
  // The status events since the last look, once `count` of them have come: a status is stored
  // before its event goes out, so a test that saw the status waits for the event.
  std::vector<std::string> status_events(size_t count) {
    std::vector<std::string> out;
    qt::eventually([&] {
      for (auto& e : status_events()) out.push_back(std::move(e));
      return out.size() >= count;
    });
    return out;
  }
  std::vector<std::string> tool_names(const std::string& desk) {
    std::vector<std::string> out;
    for (const auto& t : run_task(registry->get_desk_tools(desk))) out.push_back(t.namespaced_name + "@" + t.server_id);
    return out;
  }

  qt::TempHome home;
  std::shared_ptr<qt::RecordingEvents> events = std::make_shared<qt::RecordingEvents>();
  AppHandle app;
  std::shared_ptr<MCPRegistry> registry;
};

}  // namespace

TEST_F(McpRegistryTest, StatusesEventsReuseAndDisconnect) {
  ASSERT_TRUE(connect("d", "1", qt::fixture_config("fx")));
  EXPECT_EQ(status_events(), (std::vector<std::string>{"Connecting fx", "Connected fx tools=7"}));
  auto statuses = run_task(registry->get_desk_status_map("d"));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses["1"].status, ServerStatus::Connected);
  EXPECT_EQ(statuses["1"].capabilities->tools.size(), 7u);
  EXPECT_EQ(dump_json(run_task(registry->get_desk_status_summary("d")).to_json()),
            R"({"connected":true,"tools_count":7,"resources_count":1,"prompts_count":1})");

  // The cached list stays while the server's own list changes...
  EXPECT_EQ(tool_names("d").size(), 7u);
  ASSERT_TRUE(run_task(registry->call_tool("d", "add_tool", {{"name", "fresh"}})));
  EXPECT_EQ(tool_names("d").size(), 7u);
  // ...until a connect in the desk: a connected client is reused with its old configuration and rediscovered.
  ASSERT_TRUE(connect("d", "1", qt::fixture_config("renamed")));
  EXPECT_EQ(status_events(), (std::vector<std::string>{"Connecting fx", "Connected fx tools=8"}));
  EXPECT_EQ(tool_names("d").size(), 8u);
  EXPECT_TRUE(run_task(registry->call_tool("d", "fresh", Json::object())));  // the index knows it

  // A failed fresh connect: Error status and event, no client, the desk's tools untouched.
  auto failed = connect("d", "2", qt::node_config("mute", {"-e", "process.exit(0)"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(status_events(), (std::vector<std::string>{"Connecting mute", "Error mute error"}));
  statuses = run_task(registry->get_desk_status_map("d"));
  EXPECT_EQ(statuses["2"].status, ServerStatus::Error);
  EXPECT_EQ(statuses["2"].error, failed.error());
  EXPECT_EQ(run_task(registry->call_server_tool("d", "2", "echo", {})).error().text, "No client found for server 2 in desk d");
  EXPECT_EQ(tool_names("d").size(), 8u);

  disconnect("d", "1");
  EXPECT_EQ(status_events(), (std::vector<std::string>{"Disconnected fx"}));
  EXPECT_EQ(run_task(registry->get_desk_status_map("d"))["1"].status, ServerStatus::Disconnected);
  EXPECT_TRUE(tool_names("d").empty());
  EXPECT_TRUE(run_task(registry->list_tools("d"))->empty());  // the desk entry stays
  auto caps = run_task(registry->get_desk_capabilities("d"));
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->tools.empty() && caps->resources.empty() && caps->prompts.empty());
  EXPECT_EQ(run_task(registry->call_tool("d", "echo", {})).error().text, "Tool 'echo' not found in desk d");
  EXPECT_FALSE(run_task(registry->get_desk_status_summary("d")).connected);

  // A server without a client: a Disconnected record, no event.
  disconnect("d", "9");
  EXPECT_TRUE(status_events().empty());
  EXPECT_EQ(run_task(registry->get_desk_status_map("d"))["9"].status, ServerStatus::Disconnected);
  // A desk never connected: nothing changes.
  disconnect("never", "1");
  EXPECT_TRUE(run_task(registry->get_desk_status_map("never")).empty());
}

TEST_F(McpRegistryTest, UnknownDesksAndServers) {
  EXPECT_TRUE(tool_names("nope").empty());
  const std::string none = "No clients found for desk: nope";
  EXPECT_EQ(run_task(registry->get_desk_capabilities("nope")).error(), none);
  EXPECT_EQ(run_task(registry->list_tools("nope")).error(), none);
  EXPECT_EQ(run_task(registry->list_resources("nope")).error(), none);
  EXPECT_EQ(run_task(registry->list_prompts("nope")).error(), none);
  EXPECT_EQ(run_task(registry->read_resource("nope", "1", "x://y")).error().text, none);
  EXPECT_EQ(run_task(registry->get_prompt("nope", "1", "p", {})).error().text, none);
  EXPECT_EQ(run_task(registry->call_server_tool("nope", "1", "t", {})).error().text, none);
  EXPECT_EQ(run_task(registry->call_tool("nope", "t", {})).error().text, "Tool 't' not found in desk nope");
  EXPECT_EQ(dump_json(run_task(registry->get_desk_status_summary("nope")).to_json()),
            R"({"connected":false,"tools_count":0,"resources_count":0,"prompts_count":0})");
  EXPECT_EQ(server_id_number("+42"), 42);
  EXPECT_EQ(server_id_number("-7"), -7);
  for (const char* bad : {"", "abc", "1x", "99999999999999999999"}) EXPECT_EQ(server_id_number(bad), 0) << bad;
}

TEST_F(McpRegistryTest, DeskListsCallsAndTimeOuts) {
  ASSERT_TRUE(connect("d", "a", qt::fixture_config("A")));
  ASSERT_TRUE(connect("d", "b", qt::fixture_config("B")));
  status_events();
  // Both servers offer "echo": two records with equal names, one index entry.
  auto names = tool_names("d");
  EXPECT_EQ(std::count(names.begin(), names.end(), "echo@a"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "echo@b"), 1);
  auto caps = run_task(registry->get_desk_capabilities("d"));
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->resources.size(), 2u);
  EXPECT_EQ(caps->resources[0].namespaced_name, "Fixture notes");  // the name, not the URI
  EXPECT_EQ(run_task(registry->list_prompts("d"))->size(), 2u);
  EXPECT_EQ((*run_task(registry->read_resource("d", "a", "fixture://notes")))["contents"][0]["text"], "notes");
  EXPECT_EQ((*run_task(registry->get_prompt("d", "b", "greet", Json::array())))["messages"][0]["content"]["text"],
            "hello nobody");

  // By name the call is bounded; addressed to its server it waits for the answer.
  EXPECT_EQ(run_task(registry->call_tool("d", "sleep", {{"ms", 2500}})).error().text, "Tool execution timed out after 1 seconds");
  auto waited = run_task(registry->call_server_tool("d", "a", "sleep", {{"ms", 1500}}));
  ASSERT_TRUE(waited) << waited.error().text;
  EXPECT_EQ((*waited)["content"][0]["text"], "slept");

  // Parallel calls on one desk run side by side.
  auto started = std::chrono::steady_clock::now();
  std::vector<std::future<Outcome<Json>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return run_task(registry->call_server_tool("d", "b", "sleep", {{"ms", 1000}}));
    }));
  for (auto& f : calls) EXPECT_TRUE(f.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // one after the other: 8 s
}

// A server whose process dies, or whose HTTP server goes away, is no longer connected from that
// moment: status Error with the cause, an event, the desk's cached tools dropped, calls failing at
// once, and the next connect starting the server again instead of reusing the dead client.
TEST_F(McpRegistryTest, DeadServersAreNoticedAndStartedAgain) {
  auto status_of = [&](const std::string& desk, const std::string& id) {
    return run_task(registry->get_desk_status_map(desk))[id];
  };
  ASSERT_TRUE(connect("d", "1", qt::fixture_config("fx")));
  status_events();
  EXPECT_EQ(tool_names("d").size(), 7u);
  auto first = qt::live_grandchildren();
  ASSERT_EQ(first.size(), 1u);

  EXPECT_EQ(run_task(registry->call_tool("d", "crash", {})).error().text, "Connection closed");
  ASSERT_TRUE(qt::eventually([&] { return status_of("d", "1").status == ServerStatus::Error; }));
  EXPECT_EQ(status_of("d", "1").error, "Connection closed: the server process exited with code 3");
  EXPECT_EQ(status_events(1), (std::vector<std::string>{"Error fx error"}));
  EXPECT_FALSE(run_task(registry->get_desk_status_summary("d")).connected);
  EXPECT_TRUE(tool_names("d").empty());
  // Its tools route nowhere any more, as after a disconnect.
  auto later = run_task(registry->call_tool("d", "echo", {{"text", "x"}}));
  EXPECT_EQ(later.error().text, "Tool 'echo' not found in desk d");
  EXPECT_TRUE(later.error().is(ErrorKind::not_found));

  ASSERT_TRUE(connect("d", "1", qt::fixture_config("fx")));
  EXPECT_EQ(status_events(), (std::vector<std::string>{"Connecting fx", "Connected fx tools=7"}));
  auto second = qt::live_grandchildren();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);  // a new process
  EXPECT_TRUE(run_task(registry->call_tool("d", "echo", {{"text", "x"}})));

  // Killed from outside.
  kill(second[0], SIGKILL);
  ASSERT_TRUE(qt::eventually([&] { return status_of("d", "1").status == ServerStatus::Error; }));
  EXPECT_EQ(status_of("d", "1").error, "Connection closed: the server process was killed by signal 9");
  EXPECT_EQ(status_events(1), (std::vector<std::string>{"Error fx error"}));
  // A failed fresh connect leaves no route to the server it could not start.
  ASSERT_FALSE(connect("d", "1", qt::node_config("broken", {"-e", "process.exit(0)"})));
  EXPECT_EQ(run_task(registry->call_tool("d", "echo", {})).error().text, "Tool 'echo' not found in desk d");

  // An HTTP server that goes away.
  auto peer = std::make_unique<qt::HttpPeer>(std::vector<std::string>{qt::fixture_script(), "--http"});
  ASSERT_TRUE(connect("h", "1", qt::http_config("web", peer->url())));
  status_events();
  peer.reset();
  ASSERT_TRUE(qt::eventually([&] { return status_of("h", "1").status == ServerStatus::Error; }));
  EXPECT_TRUE(status_of("h", "1").error->starts_with("Connection closed: ")) << *status_of("h", "1").error;
  EXPECT_EQ(status_events(1), (std::vector<std::string>{"Error web error"}));
  EXPECT_FALSE(run_task(registry->get_desk_status_summary("h")).connected);
}

// Two servers of a desk offer the same tools, and the one the tool index routes them to dies (its
// process exits mid-call or is killed, its HTTP server goes away): calls by name, as the page and
// the model make them, reach the live server from the moment the loss is known, and the desk's
// lists and its routed tools name only the live one.
TEST_F(McpRegistryTest, CallsByNameGoToALiveServerWhenTheRoutedOneDies) {
  enum class Death { exits_mid_call, killed, http_server_gone };
  struct Case {
    const char* name;
    Death death;
  };
  const Case cases[] = {
      {"exits mid-call", Death::exits_mid_call},
      {"killed from outside", Death::killed},
      {"HTTP server gone", Death::http_server_gone},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string desk = std::string("desk-") + k.name;
    std::unique_ptr<qt::HttpPeer> peer;
    std::vector<int> dying_pids;
    // "z" is visited last, so the index routes the shared names to it.
    if (k.death == Death::http_server_gone) {
      peer = std::make_unique<qt::HttpPeer>(std::vector<std::string>{qt::fixture_script(), "--http"});
      ASSERT_TRUE(connect(desk, "z", qt::http_config("dying", peer->url())));
    } else {
      ASSERT_TRUE(connect(desk, "z", qt::fixture_config("dying")));
      dying_pids = qt::live_grandchildren();
      ASSERT_EQ(dying_pids.size(), 1u);
    }
    ASSERT_TRUE(connect(desk, "a", qt::fixture_config("live")));
    status_events();
    auto routed = [&] {
      std::map<std::string, std::string> out;
      for (const auto& t : run_task(registry->get_routed_desk_tools(desk))) out[t.namespaced_name] = t.server_id;
      return out;
    };
    ASSERT_EQ(routed()["echo"], "z");

    switch (k.death) {
      case Death::exits_mid_call:
        EXPECT_EQ(run_task(registry->call_tool(desk, "crash", {})).error().text, "Connection closed");
        break;
      case Death::killed:
        kill(dying_pids[0], SIGKILL);
        break;
      case Death::http_server_gone:
        peer.reset();
        break;
    }
    EXPECT_EQ(status_events(1), (std::vector<std::string>{"Error dying error"}));
    EXPECT_EQ(run_task(registry->get_desk_status_map(desk))["z"].status, ServerStatus::Error);

    for (int i = 0; i < 3; ++i) {
      auto by_name = run_task(registry->call_tool(desk, "echo", {{"text", "still here"}}));
      ASSERT_TRUE(by_name) << by_name.error().text;
      EXPECT_EQ((*by_name)["content"][0]["text"], "still here");
    }
    auto now_routed = routed();
    EXPECT_EQ(now_routed.size(), 7u);
    for (const auto& [name, server] : now_routed) EXPECT_EQ(server, "a") << name;
    for (const auto& t : tool_names(desk)) EXPECT_TRUE(t.ends_with("@a")) << t;
    EXPECT_EQ(tool_names(desk).size(), 7u);
    disconnect(desk, "a");
    disconnect(desk, "z");
    status_events();
  }
}

// Starting a server happens outside the registry's global locks: while one server of a desk takes
// 10 seconds to start, calls to another connected server answer.
TEST_F(McpRegistryTest, ASlowStartHoldsUpNoCallsToOtherServers) {
  ASSERT_TRUE(connect("d", "fast", qt::fixture_config("fast")));
  auto slow = std::async(std::launch::async, [&] {
    return connect("d", "slow", qt::fixture_config("slow", {{"FIXTURE_START_DELAY_MS", "10000"}}));
  });
  ASSERT_TRUE(qt::eventually(
      [&] { return run_task(registry->get_desk_status_map("d"))["slow"].status == ServerStatus::Connecting; }));
  for (int i = 0; i < 3; ++i) {
    auto by_server = run_task(registry->call_server_tool("d", "fast", "echo", {{"text", "now"}}));
    ASSERT_TRUE(by_server) << by_server.error().text;
    auto by_name = run_task(registry->call_tool("d", "echo", {{"text", "now"}}));
    ASSERT_TRUE(by_name) << by_name.error().text;
    EXPECT_TRUE(run_task(registry->get_desk_status_summary("d")).connected);
    EXPECT_EQ(run_task(registry->list_tools("d"))->size(), 7u);
    EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered only after the start";
  }
  ASSERT_TRUE(slow.get());
  EXPECT_EQ(run_task(registry->list_tools("d"))->size(), 14u);
}

// A server that echoes back the secret it was given does not get it into the status or the event.
TEST_F(McpRegistryTest, EchoedSecretsStayOutOfStatusesAndEvents) {
  const std::string secret = "tok-0123456789abcdef";
  qt::HttpPeer peer({qt::hostile_script(), "--http", "--reflect-auth"});
  auto r = connect("d", "1", qt::http_config("reflect", peer.url(), {{"Authorization", secret}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find(secret), std::string::npos);
  auto status = run_task(registry->get_desk_status_map("d"))["1"];
  EXPECT_NE(status.error->find("Bearer [redacted]"), std::string::npos) << *status.error;
  for (auto& [name, payload] : events->take()) EXPECT_EQ(dump_json(payload).find(secret), std::string::npos);
}
