/*
 * Drives the MCP client end to end against Node servers started as child processes, HTTP peers and
 * an in-process mock, and compares exact error texts. Test bodies are plain synchronous code: the
 * fixture's helpers push each client coroutine through run_task and hand back its result. A
 * typical path is to build a config, connect, look at the discovered lists, make calls and
 * disconnect. Clients and peers are locals of the test body, so they are destroyed before TearDown
 * looks for leftover child processes.
 */
#include <gtest/gtest.h>

#include "mcp/client.hpp"
#include "mcp_support.hpp"
#include "support/mock_server.hpp"
#include "support/temp_home.hpp"

namespace qt = quillora::testing;
using namespace quillora;
using namespace quillora::mcp;
using quillora::testing::run_task;

namespace {

class McpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { qt::use_built_node_runtime(); }
  void TearDown() override {
    // By now the destructors of the body's locals have run, so this also covers clients that were
    // never disconnected explicitly.
    EXPECT_TRUE(qt::live_children().empty()) << "a server process was left running";
    // The environment belongs to the whole process, so the variable would otherwise carry over
    // into later tests.
    unsetenv("QUILLORA_NODE_RUNTIME_DIR");
  }
  static Status connect(MCPClient& c) { return run_task(c.connect()); }
  // Failures come back with a plain string error, whereas results taken straight from the client
  // carry an error object with a text member. Leaving out args sends an empty object, which the
  // server can tell apart from no arguments.
  static Result<Json> call(MCPClient& c, std::string tool, Json args = Json::object()) {
    return run_task(c.call_tool(std::move(tool), std::move(args)));
  }
  // Turns a failure into text, so a comparison shows the error message instead of dereferencing an
  // empty result. A successful result must have at least one content item with a text field.
  static std::string first_text(const Result<Json>& r) {
    if (!r) return "error: " + r.error();
    return (*r)["content"][0]["text"].get<std::string>();
  }
  // As a fixture member it outlives the test body and TearDown, so servers using files below it
  // are gone before it is destroyed.
  qt::TempHome home;
};

// Only the bound under test is short: a loaded machine may take seconds to start node.
MCPClient::Limits short_initialize() {
  MCPClient::Limits l;
  l.initialize = std::chrono::milliseconds(1500);
  return l;
}
MCPClient::Limits short_health_check() {
  MCPClient::Limits l;
  // Reported in whole seconds: 1000 ms appears as "1 seconds" in the expected error of the slow
  // server.
  l.health_check = std::chrono::milliseconds(1000);
  return l;
}

}  // namespace

TEST_F(McpClientTest, FixtureOverStdioDiscoversAndCalls) {
  MCPClient c(qt::fixture_config());
  ASSERT_TRUE(connect(c));
  EXPECT_EQ(c.state(), ClientConnectionState::Connected);
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if it
  // is shorter.
  ASSERT_EQ(c.tools().size(), 7u);
  EXPECT_EQ(c.tools()[0].name, "echo");
  EXPECT_EQ(c.tools()[0].input_schema["properties"]["text"]["type"], "string");
  EXPECT_FALSE(c.tools()[2].description.has_value());  // "fail" has none
  ASSERT_EQ(c.resources().size(), 1u);
  EXPECT_EQ(c.resources()[0], (ResourceInfo{"Fixture notes", std::nullopt, "fixture://notes", "text/plain"}));
  ASSERT_EQ(c.prompts().size(), 1u);
  EXPECT_EQ(c.prompts()[0].arguments, (std::vector<PromptArgumentInfo>{{"who", "Whom to greet", false}}));

  EXPECT_EQ(first_text(call(c, "echo", {{"text", "hi"}})), "hi");
  // Only an object goes out as arguments.
  EXPECT_EQ(first_text(call(c, "args", nullptr)), "\"none\"");
  // The fixture answers with JSON text, so the quotes are part of the expected string. Null and an
  // array both arrive as missing arguments, while the empty object below arrives as {}.
  EXPECT_EQ(first_text(call(c, "args", Json::array({1}))), "\"none\"");
  EXPECT_EQ(first_text(call(c, "args", Json::object())), "{}");
  // A tool that reports failure gives an error result, not a successful one whose content
  // describes the failure.
  auto failed = call(c, "fail");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("fixture failure"), std::string::npos) << failed.error();
  auto read = run_task(c.read_resource("fixture://notes"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ((*read)["contents"][0]["text"], "notes");
  auto prompt = run_task(c.get_prompt("greet", {{"who", "Ada"}}));
  ASSERT_TRUE(prompt) << prompt.error().text;
  EXPECT_EQ((*prompt)["messages"][0]["content"]["text"], "hello Ada");

  ASSERT_TRUE(connect(c));  // already connected: nothing happens
  run_task(c.disconnect());
  EXPECT_EQ(c.state(), ClientConnectionState::Disconnected);
  EXPECT_TRUE(c.tools().empty());
  // Disconnecting twice is allowed, and calls made afterwards fail with an error.
  run_task(c.disconnect());
  EXPECT_EQ(call(c, "echo").error(), "Service not connected");
}

TEST_F(McpClientTest, ConnectErrors) {
  auto no_command = qt::fixture_config("nc");
  no_command.command.reset();
  auto no_url = qt::http_config("h", "");
  no_url.url.reset();
  struct Case {
    MCPServerConfig config;
    std::string error;
    MCPClient::Limits limits{};
  };
  // The first three configs are unusable as they stand. The silent server runs into the 1500 ms
  // initialize limit. The slow one initializes, but its 3000 ms list delay exceeds the 1000 ms
  // health check, hence the different prefix. The last process exits at once, which must be
  // reported as a closed connection and not as a timeout.
  std::vector<Case> cases = {
      {no_command, "Failed to establish stdio connection: Stdio transport requires command"},
      {no_url, "Failed to establish HTTP connection: HTTP-Streamable transport requires URL"},
      {qt::http_config("f", "file:///etc/passwd"),
       "Failed to establish HTTP connection: Invalid URL: only http and https addresses are supported"},
      {qt::fixture_config("silent", {{"FIXTURE_SILENT", "1"}}),
       "Failed to establish stdio connection: Failed to initialize MCP server 'silent': Initialization timed out",
       short_initialize()},
      {qt::fixture_config("slow", {{"FIXTURE_LIST_DELAY_MS", "3000"}}),
       "Connection established but server is not responding properly: Server health check timed out after 1 seconds",
       short_health_check()},
      {qt::node_config("gone", {"-e", "process.exit(0)"}),
       "Failed to establish stdio connection: Failed to initialize MCP server 'gone': Connection closed"},
  };
  for (auto& c : cases) {
    MCPClient client(c.config, c.limits);
    auto r = connect(client);
    // An unexpected success becomes the word "connected", so it fails the comparison without
    // reading an error that does not exist.
    EXPECT_EQ(r ? std::string("connected") : r.error(), c.error);
    // A failed connect leaves the state at Connecting; it does not fall back to Disconnected.
    EXPECT_EQ(client.state(), ClientConnectionState::Connecting);
    EXPECT_EQ(call(client, "echo").error(), "Service not connected");  // a failed client keeps no server
  }
  // A client that never tried to connect refuses calls with the same text, and disconnecting it is
  // harmless.
  MCPClient fresh(qt::fixture_config());
  EXPECT_EQ(call(fresh, "echo").error(), "Service not connected");
  run_task(fresh.disconnect());
  EXPECT_EQ(fresh.state(), ClientConnectionState::Disconnected);
}

TEST_F(McpClientTest, TimeOutsDeadChildrenAndErrorFloods) {
  MCPClient c(qt::fixture_config("f", {{"FIXTURE_STDERR_LINES", "5000"}}));
  ASSERT_TRUE(connect(c));
  // The tool sleeps 3000 ms against a limit of 1 second. Only this call may fail: the echo that
  // follows needs the same connection to be still usable.
  auto slow = run_task(c.call_tool_with_timeout("sleep", {{"ms", 3000}}, 1));
  EXPECT_EQ(slow.error().text, "Tool execution timed out after 1 seconds");
  EXPECT_EQ(first_text(call(c, "echo", {{"text", "still here"}})), "still here");
  // Standard error is drained: a flood does not stall the server.
  EXPECT_EQ(first_text(call(c, "flood_stderr", {{"lines", 20000}})), "flooded");
  // A child that dies mid-call fails the call at once, and later calls too.
  auto started = std::chrono::steady_clock::now();
  auto crashed = call(c, "crash");
  EXPECT_EQ(crashed.error(), "Connection closed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The text differs from "Service not connected", which is what a client gives before connecting
  // or after disconnecting.
  EXPECT_EQ(call(c, "echo").error(), "Connection closed");
  // Waits up to 200 × 10 ms, about 2 seconds, for the crashed child to leave the live list.
  // Nothing is asserted here; TearDown makes the check.
  for (int i = 0; i < 200 && !qt::live_children().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(McpClientTest, FixtureOverHttpStatefulStatelessAndBearer) {
  struct Case {
    std::vector<std::string> flags;
    mcp::TextMap headers;
    bool connects;
  };
  // A bare token under "Authorization" gets the Bearer prefix added, so "tok" satisfies a server
  // expecting that token. Under the lower-case key it does not, and the server refuses it.
  std::vector<Case> cases = {
      {{}, {}, true},
      {{"--stateless"}, {}, true},
      {{"--json"}, {}, true},
      {{"--bearer", "tok"}, {{"Authorization", "tok"}}, true},
      {{"--bearer", "tok"}, {{"Authorization", "Bearer tok"}}, true},  // not prefixed twice
      {{"--bearer", "tok"}, {{"authorization", "tok"}}, false},       // only the exact key counts
      {{"--bearer", "tok"}, {{"Authorization", "nope"}}, false},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args{qt::fixture_script(), "--http"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    // Declared before the client, so it is destroyed after it and the server is still there while
    // the client shuts down.
    qt::HttpPeer peer(args);
    MCPClient c(qt::http_config("h", peer.url(), k.headers));
    auto r = connect(c);
    if (!k.connects) {
      ASSERT_FALSE(r);
      // Only the start is compared, which leaves whatever follows the status code open. The
      // refusal must already surface during initialization.
      EXPECT_TRUE(r.error().starts_with("Failed to establish HTTP connection: Failed to initialize HTTP MCP server 'h': HTTP 401"))
          << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(c.tools().size(), 7u);
    EXPECT_EQ(first_text(call(c, "echo", {{"text", "over http"}})), "over http");
    auto slow = run_task(c.call_tool_with_timeout("sleep", {{"ms", 3000}}, 1));
    EXPECT_EQ(slow.error().text, "Tool execution timed out after 1 seconds");
    run_task(c.disconnect());
  }
}

// The reader of a stdio server resumes waiters of the runtime's pool on its own thread; a waiter
// whose executor keeps its own threads (here a lane of one thread) is resumed there all the same.
TEST_F(McpClientTest, CallersOnALaneOfTheirOwnAreResumedThere) {
  MCPClient c(qt::fixture_config());
  ASSERT_TRUE(connect(c));
  asio::io_context lane;
  // Keeps run() from returning while the lane has nothing to do, such as before the coroutine is
  // spawned or while it awaits an answer.
  auto work = asio::make_work_guard(lane);
  std::thread runner([&] { lane.run(); });
  std::promise<std::vector<std::string>> seen;
  // The coroutine captures locals by reference. They stay valid because this thread blocks on the
  // future and then joins the runner before leaving the scope.
  asio::co_spawn(
      lane,
      [&]() -> Task<void> {
        std::vector<std::string> where;
        for (int i = 0; i < 20; ++i) {
          Json args{{"text", "hi"}};
          // The thread is examined right after each resumption. running_in_this_thread() is true
          // only inside lane.run(), so a resumption on the reader's thread would be recorded as
          // "elsewhere".
          auto r = co_await c.call_tool("echo", std::move(args));
          where.push_back(!r ? r.error().text : lane.get_executor().running_in_this_thread() ? "lane" : "elsewhere");
        }
        seen.set_value(std::move(where));
      },
      asio::detached);
  auto where = seen.get_future().get();
  // The future can become ready before the coroutine has fully finished. Dropping the guard lets
  // run() return once the remaining work is done, and the join waits for that.
  work.reset();
  runner.join();
  EXPECT_EQ(where, std::vector<std::string>(20, "lane"));
  run_task(c.disconnect());
}

TEST_F(McpClientTest, HttpHeadersSessionAndDelete) {
  qt::MockServer mock;
  // Handlers run on the mock server's threads, so access to the list of requests is locked.
  std::mutex m;
  std::vector<std::string> seen;  // method and key headers of every request
  mock.server().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    auto msg = Json::parse(req.body);
    {
      std::lock_guard l(m);
      // An absent header reads as an empty string, which is why the expected initialize line has
      // nothing after "sid=" and "ver=".
      seen.push_back(msg.value("method", std::string("?")) + " auth=" + req.get_header_value("Authorization") +
                     " sid=" + req.get_header_value("mcp-session-id") +
                     " ver=" + req.get_header_value("mcp-protocol-version") + " accept=" + req.get_header_value("Accept") +
                     " x=" + req.get_header_value("X-Other"));
    }
    // A message without an id is a notification: it is accepted with 202 and gets no JSON-RPC
    // answer.
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    Json result = Json::object();
    if (msg["method"] == "initialize") {
      result = {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}, {"serverInfo", {{"name", "m"}, {"version", "1"}}}};
      // The session id is handed out only here; the client must repeat it on every later request,
      // together with the protocol version answered above.
      res.set_header("mcp-session-id", "s-1");
    } else if (msg["method"] == "tools/list") {
      result = {{"tools", Json::array({{{"name", "t"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else {
      // Errors go out as plain JSON while results use an event stream, so one connection exercises
      // both response forms.
      res.set_content(dump_json(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}),
                      "application/json");
      return;
    }
    // Answers come as an event stream.
    res.set_content("event: message\ndata: " + dump_json(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}) + "\n\n",
                    "text/event-stream");
  });
  mock.server().Delete("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    seen.push_back("DELETE sid=" + req.get_header_value("mcp-session-id"));
  });
  mock.start();
  MCPClient c(qt::http_config("m", mock.url() + "/mcp", {{"Authorization", "Bearer k"}, {"X-Other", "1"}}));
  ASSERT_TRUE(connect(c));
  EXPECT_EQ(c.tools().size(), 1u);
  EXPECT_TRUE(c.resources().empty());  // "Method not found" keeps the list empty
  run_task(c.disconnect());
  const std::string accept = " accept=application/json, text/event-stream x=";
  // Order and count are both exact: one connect lists the tools twice, then resources and prompts,
  // and disconnect sends the DELETE. X-Other is configured as 1, yet each line ends in an empty
  // "x=", so that header is expected not to be sent.
  std::vector<std::string> expected = {
      "initialize auth=Bearer k sid= ver=" + accept,
      "notifications/initialized auth=Bearer k sid=s-1 ver=2025-03-26" + accept,
      "tools/list auth=Bearer k sid=s-1 ver=2025-03-26" + accept,
      "tools/list auth=Bearer k sid=s-1 ver=2025-03-26" + accept,
      "resources/list auth=Bearer k sid=s-1 ver=2025-03-26" + accept,
      "prompts/list auth=Bearer k sid=s-1 ver=2025-03-26" + accept,
      "DELETE sid=s-1",
  };
  std::lock_guard l(m);
  EXPECT_EQ(seen, expected);
}

TEST_F(McpClientTest, PublishedServers) {
  const auto everything = qt::peer_package_main("server-everything");
  std::filesystem::create_directories(home.root() / "files");
  struct Case {
    MCPServerConfig config;
    // Whether each list should be non-empty after connecting; an unsupported method and an empty
    // answer look the same here.
    bool resources, prompts;
  };
  // The data file is placed in the temporary home, and the offline setting keeps npm from fetching
  // the package.
  auto memory = qt::node_config("memory", {"-y", "@modelcontextprotocol/server-memory"},
                                     {{"npm_config_offline", "true"}, {"MEMORY_FILE_PATH", (home.root() / "m.json").string()}});
  memory.command = "npx";  // the usual command line, run offline from the installed package
  memory.working_dir = qt::peers_dir();
  std::vector<Case> cases = {
      {qt::node_config("everything", {everything, "stdio"}), true, true},
      {qt::node_config("filesystem", {qt::peer_package_main("server-filesystem"), (home.root() / "files").string()}), false, false},
      {memory, true, false},  // its resources list answers; prompts are "Method not found"
  };
  for (auto& k : cases) {
    // There is no explicit disconnect in this loop: the destructor has to stop the server at the
    // end of each round.
    MCPClient c(k.config);
    auto r = connect(c);
    ASSERT_TRUE(r) << k.config.name << ": " << r.error();
    EXPECT_FALSE(c.tools().empty()) << k.config.name;
    EXPECT_EQ(!c.resources().empty(), k.resources) << k.config.name;
    EXPECT_EQ(!c.prompts().empty(), k.prompts) << k.config.name;
    if (k.config.name == "everything") {
      EXPECT_NE(first_text(call(c, "echo", {{"message", "hi"}})).find("hi"), std::string::npos);
    }
  }
  // The same package is started again in its HTTP mode, to check the other transport against a
  // published server.
  qt::HttpPeer peer({everything, "streamableHttp"});
  MCPClient http(qt::http_config("everything-http", peer.url()));
  ASSERT_TRUE(connect(http));
  EXPECT_NE(first_text(call(http, "echo", {{"message", "hi"}})).find("hi"), std::string::npos);
  run_task(http.disconnect());
}
