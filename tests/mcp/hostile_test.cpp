// MCP servers that misbehave on purpose (tests/peers/mcp_hostile_server.mjs, over stdio and
// streamable HTTP): bad bytes, nesting past the limits, results that are not objects, endless
// streams, oversized messages, secrets echoed back. The reading pieces are also tried alone.
#include <gtest/gtest.h>

#include <future>

#include "logging/log.hpp"
#include "mcp/client.hpp"
#include "mcp/wire.hpp"
#include "mcp_support.hpp"
#include "runtime/http_client.hpp"
#include "runtime/set_once.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace qt = quillora::testing;
using namespace quillora;
using namespace quillora::mcp;
using quillora::testing::run_task;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string error_or_text(const Outcome<Json>& r) {
  if (!r) return "error: " + r.error().text;
  return (*r)["content"][0]["text"].get<std::string>();
}

}  // namespace

TEST(McpWire, LinesAreScannedOnceAndBounded) {
  // A 1 MiB line that arrives a byte at a time is searched once, not once per byte.
  wire::LineSplitter lines(8u << 20);
  std::vector<size_t> got;
  std::string line(1u << 20, 'a');
  line += '\n';
  line += "tail";
  for (char c : line)
    lines.feed(
        std::string_view(&c, 1), [&](std::string_view l) { got.push_back(l.size()); },
        [](std::string_view, std::string_view, bool) { FAIL() << "not too long"; });
  EXPECT_EQ(got, (std::vector<size_t>{1u << 20}));
  EXPECT_EQ(lines.bytes_searched(), line.size());
  EXPECT_EQ(lines.buffered(), 4u);  // only the start of the next line is kept

  // Over the limit: the line is dropped as it arrives (memory stays bounded), its first and last
  // bytes handed over; the next line is read as usual; a CR before the line end goes.
  wire::LineSplitter small(1000);
  std::vector<std::string> complete, heads, tails;
  auto feed = [&](std::string_view chunk) {
    small.feed(
        chunk, [&](std::string_view l) { complete.emplace_back(l); },
        [&](std::string_view h, std::string_view t, bool ended) {
          heads.emplace_back(h.substr(0, 5));
          tails.emplace_back(ended ? t.substr(t.size() - 5) : "");
        });
  };
  feed("{\"id\":7,");
  for (int i = 0; i < 500; ++i) {
    feed(std::string(100, 'x'));
    EXPECT_LT(small.buffered(), 1200u);
  }
  feed("\"end\"}\nnext\r\n");
  // Reported when it passed the limit, and at its end.
  EXPECT_EQ(heads, (std::vector<std::string>{"{\"id\"", "{\"id\""}));
  EXPECT_EQ(tails, (std::vector<std::string>{"", "end\"}"}));
  EXPECT_EQ(complete, (std::vector<std::string>{"next"}));
}

TEST(McpWire, EventStreamsAreBounded) {
  struct Case {
    std::string name, stream;
    std::vector<std::string> data;
    bool ok;
  };
  std::vector<Case> cases = {
      {"events", "event: message\ndata: a\ndata: b\n\n: ping\n\ndata: c\n\nevent: other\ndata: d\n\n", {"a\nb", "c"}, true},
      {"crlf", "data: x\r\n\r\n", {"x"}, true},
      {"endless data lines", "data: " + std::string(400, 'x') + "\n" + "data: " + std::string(400, 'x') + "\n", {}, false},
      {"endless line", "data: " + std::string(2000, 'y'), {}, false},
  };
  for (const auto& k : cases) {
    wire::EventStreamParser parser(600);
    std::vector<std::string> data;
    bool ok = true;
    for (size_t i = 0; i < k.stream.size() && ok; i += 7)
      ok = parser.feed(std::string_view(k.stream).substr(i, 7), [&](std::string& d) { data.push_back(d); });
    EXPECT_EQ(ok, k.ok) << k.name;
    EXPECT_EQ(data, k.data) << k.name;
  }
}

TEST(McpWire, MessagesWithBadBytesAndTheirIds) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // the text read at /v, none when the message fails
  };
  std::vector<Case> cases = {
      {R"({"v":"plain"})", "plain"},
      {"{\"v\":\"a\xff" "b\"}", "a" + kReplacement + "b"},
      {"{\"v\":\"\xed\xa0\x80\"}", kReplacement + kReplacement + kReplacement},  // an encoded surrogate
      {R"({"v":"cut\ud83d"})", "cut" + kReplacement},
      {R"({"v":"\udc00x"})", kReplacement + "x"},
      {R"({"v":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},   // a pair stays
      {R"({"v":"\\ud800"})", "\\ud800"},                 // an escaped backslash, no escape
      {R"({"v":"\ud800\ud800"})", kReplacement + kReplacement},
      {"{\"v\":" + std::string(600, '[') + std::string(600, ']') + "}", std::nullopt},
      {R"({"v":)", std::nullopt},
  };
  for (const auto& k : cases) {
    auto m = wire::read_message(k.text);
    if (!k.value) {
      ASSERT_FALSE(m) << k.text.substr(0, 40);
      EXPECT_TRUE(m.error().is(ErrorKind::invalid));
      EXPECT_TRUE(m.error().text.starts_with("Invalid message from server: ")) << m.error().text;
      continue;
    }
    ASSERT_TRUE(m) << k.text << ": " << m.error().text;
    EXPECT_EQ((*m)["v"], *k.value) << k.text;
  }

  struct IdCase {
    std::string text;
    std::optional<int64_t> id;
  };
  std::vector<IdCase> ids = {
      {R"({"jsonrpc":"2.0","id":12,"result":{}})", 12},
      {R"({"result":{"id":5,"x":[{"id":6}]},"jsonrpc":"2.0","id":7})", 7},  // only the top-level member
      {R"({"result":"{\"id\":3}","id" : -4})", -4},
      {"{\"result\":" + std::string(600, '[') + std::string(600, ']') + ",\"id\":9}", 9},
      {R"({"result":{"content":[}},"id":11})", 11},
      {R"({"id":"text"})", std::nullopt},
      {R"({"method":"x"})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
  };
  for (const auto& k : ids) EXPECT_EQ(wire::find_message_id(k.text), k.id) << k.text;
  EXPECT_EQ(wire::find_message_id(R"({"jsonrpc":"2.0","id":3,"result":{"text":"hhhh)", "hhhh\"}}"), 3);
  EXPECT_EQ(wire::find_message_id(R"({"result":{"text":"hhhh)", "hhhh\"}},\"jsonrpc\":\"2.0\",\"id\":42}\n"), 42);
  EXPECT_EQ(wire::find_message_id(R"({"result":{"text":"hhhh)", "hh\"id\":4 x\"}}"), std::nullopt);
}

class McpHostileTest : public ::testing::Test {
 protected:
  void SetUp() override { qt::use_built_node_runtime(); }
  void TearDown() override {
    EXPECT_TRUE(qt::eventually([] { return qt::live_children().empty(); })) << "a server process was left running";
    unsetenv("QUILLORA_NODE_RUNTIME_DIR");
  }
  static Outcome<Json> call(MCPClient& c, std::string tool, Json args = Json::object(), uint64_t seconds = 30) {
    return run_task(c.call_tool_with_timeout(std::move(tool), std::move(args), seconds));
  }
  qt::TempHome home;
};

// What an unreadable or odd answer gives, over both transports. None of the failures is the
// time-out: each request fails as soon as its answer arrives.
TEST_F(McpHostileTest, BadAnswersOverStdioAndHttp) {
  struct Case {
    std::string tool;
    std::string expected;  // the text, or "error: " and the start of the error
  };
  const std::vector<Case> cases = {
      {"bad_utf8", "bad" + kReplacement + "byte"},
      {"lone_surrogate", "cut" + kReplacement},
      {"deep", "error: Invalid message from server: "},
      {"broken", "error: Invalid message from server: "},
      {"string_result", "error: Invalid tool result from server: expected an object, got string"},
      {"number_result", "error: Invalid tool result from server: expected an object, got number"},
  };
  qt::HttpPeer peer({qt::hostile_script(), "--http"});
  std::vector<MCPServerConfig> configs = {qt::hostile_config("stdio"), qt::http_config("http", peer.url())};
  for (auto& config : configs) {
    MCPClient c(config);
    auto connected = run_task(c.connect());
    ASSERT_TRUE(connected) << config.name << ": " << connected.error();
    for (const auto& k : cases) {
      auto r = call(c, k.tool);
      std::string got = error_or_text(r);
      if (k.expected.starts_with("error: ")) {
        EXPECT_TRUE(got.starts_with(k.expected)) << config.name << " " << k.tool << ": " << got;
        EXPECT_TRUE(!r && r.error().is(ErrorKind::invalid)) << config.name << " " << k.tool;
      } else {
        EXPECT_EQ(got, k.expected) << config.name << " " << k.tool;
      }
    }
    auto read = run_task(c.read_resource("hostile://string"));
    ASSERT_FALSE(read) << config.name;
    EXPECT_EQ(read.error().text, "Invalid resource result from server: expected an object, got string");
    EXPECT_TRUE(read.error().is(ErrorKind::invalid));
    EXPECT_EQ(error_or_text(call(c, "echo", {{"text", "still fine"}})), "still fine") << config.name;
    run_task(c.disconnect());
  }
}

// A server that stops reading its input while it keeps sending pings (over stdio its input pipe
// fills; over HTTP its POSTs stay unread and unanswered): the answers waiting for it stay within a
// bound, and past it the connection ends, the owner hears why, and the request waiting fails at
// once instead of at its time-out (which here only guards against a hang).
TEST_F(McpHostileTest, AServerThatStopsReadingItsInputIsCutOff) {
  qt::HttpPeer peer({qt::hostile_script(), "--http"});
  std::vector<MCPServerConfig> configs = {qt::hostile_config("stdio"), qt::http_config("http", peer.url())};
  for (auto& config : configs) {
    SCOPED_TRACE(config.name);
    MCPClient c(config);
    auto connected = run_task(c.connect());
    ASSERT_TRUE(connected) << connected.error();
    std::promise<Error> lost;
    auto heard = lost.get_future();
    c.on_connection_lost([&lost](Error cause) { lost.set_value(std::move(cause)); });
    auto r = call(c, "ping_flood", Json::object(), 180);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrorKind::timed_out)) << r.error().text;
    ASSERT_EQ(heard.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    EXPECT_EQ(heard.get().text, "Connection closed: the server is not reading its input");
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(error_or_text(call(c, "echo", {{"text", "x"}})), "error: Connection closed");
    run_task(c.disconnect());
  }
}

// A listing with a bad byte connects (the byte becomes U+FFFD) instead of timing out the health
// check; large listings connect, with memory a few times their size (the time is reported: the
// health check's bound is widened, so that a loaded machine cannot fail it); one over the limit is
// refused as too large, not as a time-out, and a later answer still gets through.
TEST_F(McpHostileTest, LargeAndBadListings) {
  {
    MCPClient c(qt::hostile_config("bad", {{"HOSTILE_LIST_BAD_BYTE", "1"}}));
    auto r = run_task(c.connect());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(c.tools()[0].description, "hostile " + kReplacement + "echo");
  }
  // The server writes tens of MiB: under load that takes longer than the default health check.
  MCPClient::Limits patient;
  patient.health_check = std::chrono::minutes(2);
  patient.listing = std::chrono::minutes(2);
  for (size_t mib : {32u, 63u}) {
    MCPClient c(qt::hostile_config("large", {{"HOSTILE_LIST_BYTES", std::to_string(mib << 20)}}), patient);
    qt::RssSampler memory;
    auto started = std::chrono::steady_clock::now();
    auto r = run_task(c.connect());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t grown = memory.finish();
    ASSERT_TRUE(r) << mib << " MiB: " << r.error();
    EXPECT_EQ(c.tools().size(), 14 + mib);
    ::testing::Test::RecordProperty("listing_" + std::to_string(mib) + "mib_connect_s", std::to_string(seconds));
    ::testing::Test::RecordProperty("listing_" + std::to_string(mib) + "mib_rss_growth_mib", std::to_string(grown >> 20));
    std::cout << mib << " MiB listing: connected in " << seconds << " s, memory grew by " << (grown >> 20) << " MiB\n";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator keeps freed memory aside
    // The text, its parsed form and the client's copy, with room for the allocator.
    EXPECT_LT(grown, 6 * (mib << 20)) << mib << " MiB listing";
#endif
  }
  MCPClient over(qt::hostile_config("over", {{"HOSTILE_LIST_BYTES", std::to_string(65u << 20)}}), patient);
  auto refused = run_task(over.connect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Connection established but server is not responding properly: Server health check failed: Message from "
            "server larger than the limit of 67108864 bytes");

  MCPClient c(qt::hostile_config());
  ASSERT_TRUE(run_task(c.connect()));
  auto huge = call(c, "huge", {{"bytes", 65u << 20}});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(ErrorKind::too_large)) << huge.error().text;
  EXPECT_EQ(huge.error().text, "Message from server larger than the limit of 67108864 bytes");
  EXPECT_EQ(error_or_text(call(c, "echo", {{"text", "after"}})), "after");
}

namespace {

// Starts every call at once (each its own coroutine) and waits for all of them; results in order.
Task<std::vector<Outcome<Json>>> call_at_once(MCPClient& c, std::vector<std::pair<std::string, Json>> calls) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<Outcome<Json>>>(calls.size(), fail("not answered"));
  auto left = std::make_shared<std::atomic<size_t>>(calls.size());
  auto done = std::make_shared<OnceSignal>();
  for (size_t i = 0; i < calls.size(); ++i)
    asio::co_spawn(
        ex,
        [&c, i, call = std::move(calls[i]), results, left, done]() -> Task<void> {
          (*results)[i] = co_await c.call_tool(call.first, call.second);
          if (--*left == 0) done->fire();
        },
        asio::detached);
  co_await done->wait();
  co_return std::move(*results);
}

}  // namespace

// Requests sent at once while the server reads nothing fill the pipe: they wait for it, go out
// whole and in one piece each, and every answer reaches its own caller; when the server then
// ends instead, every waiting request fails as closed and none is left hanging.
TEST_F(McpHostileTest, RequestsSentAtOnceWhileThePipeIsFull) {
  struct Case {
    const char* name;
    bool server_exits;
  };
  for (const Case& k : {Case{"answers", false}, Case{"exits", true}}) {
    MCPClient c(qt::hostile_config(k.name));
    ASSERT_TRUE(run_task(c.connect())) << k.name;
    std::vector<std::pair<std::string, Json>> calls;
    calls.push_back({"stall", {{"ms", 1000}, {"exit", k.server_exits}}});
    // 300 requests of 12 KiB: several times what the pipe holds.
    for (int i = 0; i < 300; ++i) calls.push_back({"echo", {{"text", std::to_string(i) + std::string(12 << 10, 'x')}}});
    auto results = run_task(call_at_once(c, calls));
    for (size_t i = 0; i < results.size(); ++i) {
      if (k.server_exits) {
        ASSERT_FALSE(results[i]) << k.name << " " << i;
        EXPECT_TRUE(results[i].error().is(ErrorKind::closed)) << k.name << " " << i << ": " << results[i].error().text;
      } else {
        std::string want = i == 0 ? "stalled" : calls[i].second["text"].get<std::string>();
        EXPECT_EQ(error_or_text(results[i]), want) << k.name << " " << i;
      }
    }
    if (!k.server_exits) {
      EXPECT_EQ(error_or_text(call(c, "echo", {{"text", "after"}})), "after");
    }
    run_task(c.disconnect());
  }
}

// Endless streams end in a size error with memory bounded; an exchange whose wait ended (here by
// its time-out) is cut off at once instead of running until the server lets go.
TEST_F(McpHostileTest, EndlessHttpStreamsAreBoundedAndCutOff) {
  qt::HttpPeer peer({qt::hostile_script(), "--http"});
  MCPClient c(qt::http_config("endless", peer.url()));
  ASSERT_TRUE(run_task(c.connect()));
  auto stats = [&] {
    http::Request req;
    req.url = peer.base_url() + "/stats";
    auto r = http::send_blocking(req);
    return r ? Json::parse(r->body) : Json();
  };
  for (const char* tool : {"endless_data", "endless_line", "endless_json"}) {
    qt::RssSampler memory;
    auto r = call(c, tool);
    size_t grown = memory.finish();
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().text, "Message from server larger than the limit of 67108864 bytes") << tool;
    EXPECT_TRUE(r.error().is(ErrorKind::too_large)) << tool;
    std::cout << tool << ": memory grew by " << (grown >> 20) << " MiB\n";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(grown, size_t{300} << 20) << tool;
#endif
  }
  auto silent = call(c, "silent_stream", Json::object(), 1);
  EXPECT_EQ(silent.error().text, "Tool execution timed out after 1 seconds");
  EXPECT_TRUE(silent.error().is(ErrorKind::timed_out));
  // The server sees each of those responses end: nothing of ours still reads them.
  EXPECT_TRUE(qt::eventually([&] { return stats()["open"] == 0; })) << dump_json(stats());
  EXPECT_EQ(stats()["closed"], 4);
  EXPECT_EQ(error_or_text(call(c, "echo", {{"text", "after"}})), "after");
  run_task(c.disconnect());
}

// Secrets the program handed to a server come back from it only as "[redacted]": in results, in
// error texts and in the log of its error output.
TEST_F(McpHostileTest, EchoedSecretsAreRedacted) {
  const std::string secret = "sk-live-0123456789";
  log::configure("quillora_tallisen::mcp=debug", "never");
  struct RestoreLog {
    ~RestoreLog() { log::configure("", ""); }
  } restore;
  qt::LogCapture logs;
  {
    // (Every value of the environment is a secret: the switch's own value is kept short.)
    MCPClient c(qt::hostile_config("env", {{"KEY", secret}, {"HOSTILE_PRINT_ENV", "KEY"}}));
    ASSERT_TRUE(run_task(c.connect()));
    EXPECT_EQ(error_or_text(call(c, "env", {{"name", "KEY"}})), "[redacted]");
    EXPECT_TRUE(logs.wait_for("KEY=[redacted]")) << logs.text();
    run_task(c.disconnect());
  }
  qt::HttpPeer peer({qt::hostile_script(), "--http", "--reflect-auth"});
  MCPClient h(qt::http_config("reflect", peer.url(), {{"Authorization", secret}}));
  auto r = run_task(h.connect());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("HTTP 401 Unauthorized: bad token: Bearer [redacted]"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find(secret), std::string::npos);
  EXPECT_EQ(logs.text().find(secret), std::string::npos);
}
