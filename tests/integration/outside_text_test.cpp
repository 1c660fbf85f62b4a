// What outside peers send back, end to end: every secret the program handed a peer (an MCP
// server's credential variables and headers, a provider key, a backend password) stays out of
// every answer, event, stored item and log line at trace level in any spelling the peer may use,
// also where the text is cut; and every configured value that is no secret (a folder, a name, an
// ordinary word, a plain address, a number) comes back from a server exactly as it wrote it,
// through the commands and through the model's tool calls.
#include <gtest/gtest.h>

#include <functional>

#include "account/auth_state.hpp"
#include "chat/message_items.hpp"
#include "graphql/client.hpp"
#include "llm/active_model.hpp"
#include "llm/api_keys.hpp"
#include "llm/model_json.hpp"
#include "logging/log.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp_support.hpp"
#include "mcp/registry.hpp"
#include "runtime/http_client.hpp"
#include "logging/utf8.hpp"
#include "support/backend_mock.hpp"
#include "support/desk_turn_fixture.hpp"
#include "support/model_mock.hpp"
#include "support/secret_watch.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"
#include "support/test_helpers.hpp"

namespace quillora {
namespace {

namespace qt = quillora::testing;
using llm::LLMProvider;
using qt::ModelMock;

// --- the spellings ---

std::string percent(std::string_view s, bool lower, bool plus_for_space) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (plus_for_space && c == ' ') {
      out += '+';
    } else {
      out += lower ? fmt::format("%{:02x}", c) : fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The code points of valid UTF-8.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string u_escape(uint32_t cp) {
  if (cp < 0x10000) return fmt::format("\\u{:04x}", cp);
  cp -= 0x10000;
  return fmt::format("\\u{:04X}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
}

// The secret as it stands inside a JSON string (without the quotes), "/" written "\/".
std::string json_escaped(std::string_view s) {
  std::string quoted = dump_json(Json(std::string(s)));
  std::string inner = quoted.substr(1, quoted.size() - 2), out;
  for (char c : inner) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

struct Spelling {
  const char* name;
  std::function<std::string(const std::string&)> spell;
};

const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> all = {
      {"raw", [](const std::string& s) { return s; }},
      {"percent-encoded", [](const std::string& s) { return percent(s, false, false); }},
      {"percent-encoded in lower case", [](const std::string& s) { return percent(s, true, false); }},
      {"form-encoded", [](const std::string& s) { return percent(s, false, true); }},
      {"JSON-escaped with \\/", [](const std::string& s) { return json_escaped(s); }},
      {"JSON-escaped with \\u throughout",
       [](const std::string& s) {
         std::string out;
         for (uint32_t cp : code_points(s)) out += u_escape(cp);
         return out;
       }},
      {"a mix of raw, %XX, \\u and \\/",
       [](const std::string& s) {
         std::string out;
         size_t k = 0;
         for (uint32_t cp : code_points(s)) {
           std::string one;
           append_utf8(one, cp);
           switch (k++ % 4) {
             case 0: out += one == "\\" ? "\\\\" : one == "\"" ? "\\\"" : one; break;
             case 1: out += percent(one, k % 8 == 2, false); break;
             case 2: out += u_escape(cp); break;
             default: out += one == "/" ? "\\/" : json_escaped(one); break;
           }
         }
         return out;
       }},
      {"the JSON string", [](const std::string& s) { return dump_json(Json(s)); }},
  };
  return all;
}

// Every log line of every level while it lives.
class TraceLog {
 public:
  TraceLog() {
    log::configure("quillora_tallisen=trace", "");
    log::set_sink_for_tests(&sink, this, false);
  }
  ~TraceLog() {
    log::set_sink_for_tests(nullptr, nullptr, false);
    log::configure("", "");
  }
  std::vector<std::string> take() {
    std::lock_guard l(mutex_);
    return std::exchange(lines_, {});
  }
  // The first line that holds `needle`, once it has been written.
  std::string wait_for(const std::string& needle) {
    std::string found;
    qt::eventually([&] {
      std::lock_guard l(mutex_);
      for (const auto& line : lines_)
        if (line.find(needle) != std::string::npos) {
          found = line;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  static void sink(std::string_view line, void* user) {
    auto* self = static_cast<TraceLog*>(user);
    std::lock_guard l(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Whether any text holds the secret, or its spelling, whole or a run of 12 bytes of it.
void expect_clean(const std::vector<std::string>& texts, const std::string& secret, const std::string& spelled) {
  for (const auto& t : texts) {
    EXPECT_FALSE(qt::leaks(t, secret)) << t;
    EXPECT_FALSE(qt::leaks(t, spelled)) << t;
  }
}

Json echo_args(const std::string& text) { return Json{{"text", text}}; }

std::string error_or_dump(const Outcome<Json>& r) { return r ? dump_json(*r) : "error: " + r.error().text; }

class OutsideText : public qt::DeskTurnFixture {
 protected:
  OutsideText() : DeskTurnFixture(kDesk) {}
  void TearDown() override {
    DeskTurnFixture::TearDown();
    EXPECT_TRUE(qt::live_children().empty()) << "a server process was left running";
  }

  // The texts of every stored item and of every event, and forgets the events.
  std::vector<std::string> items_and_events() {
    std::vector<std::string> out;
    auto items = chat::load_chat_message_items(conversation);
    EXPECT_TRUE(items) << items.error();
    if (items)
      for (const auto& i : *items)
        for (const auto& t : {i.content, i.parameters, i.result, i.error}) out.push_back(t.value_or(""));
    for (auto& [name, payload] : app.events->take()) out.push_back(name + " " + dump_json(payload));
    return out;
  }

  static constexpr const char* kDesk = "desk-outside";
  qt::EnvVar analytics{"QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1"};  // nothing listens there
};

// A place where a peer's text comes out: it is handed the spelled secret for the peer to echo, and
// answers every text that came out of the program (answers, errors, events, stored items); the
// log lines are looked at as well.
struct Place {
  const char* name;
  std::string secret;
  std::function<std::vector<std::string>(const std::string& spelled)> run;
};

TEST_F(OutsideText, NoSpellingOfASecretGetsPastAnyPlace) {
  TraceLog logs;
  // Secrets with a slash, a plus, a space, a quote, a backslash, accents and a character beyond
  // the basic plane, wherever the place lets them stand.
  const std::string env_secret = "tok/en+s\xC3\xA9 cret\"\\x-\xF0\x9F\x94\x91-0123";
  const std::string bearer = "tok/en+0123=abcXYZ";
  const std::string password = "correct \"horse\"/bat+tery \xF0\x9F\x94\x91";

  mcp::MCPClient stdio(qt::hostile_config("spell", {{"API_TOKEN", env_secret}}));
  ASSERT_TRUE(qt::run_task(stdio.connect()));
  qt::HttpPeer peer({qt::hostile_script(), "--http"});
  mcp::MCPClient http(qt::http_config("spell-http", peer.url(), {{"Authorization", "Bearer " + bearer}}));
  ASSERT_TRUE(qt::run_task(http.connect()));
  auto call = [](mcp::MCPClient& c, const char* tool, Json args) {
    return error_or_dump(qt::run_task(c.call_tool(tool, std::move(args))));
  };
  int marker = 0;

  std::vector<Place> places = {
      {"an MCP stdio tool result", env_secret,
       [&](const std::string& s) { return std::vector<std::string>{call(stdio, "echo", echo_args("token " + s))}; }},
      {"an MCP stdio error result", env_secret,
       [&](const std::string& s) {
         return std::vector<std::string>{call(stdio, "error_result", echo_args("refused " + s))};
       }},
      {"an MCP stdio error answer", env_secret,
       [&](const std::string& s) {
         return std::vector<std::string>{call(stdio, "rpc_error", {{"message", "refused " + s}})};
       }},
      {"an MCP server's error output", env_secret,
       [&](const std::string& s) {
         std::string tag = "stderr-marker-" + std::to_string(++marker);
         std::string r = call(stdio, "stderr", echo_args(tag + " " + s));
         std::string line = logs.wait_for(tag);
         EXPECT_FALSE(line.empty()) << "the error line was not logged";
         return std::vector<std::string>{r, line};
       }},
      {"an MCP HTTP tool result", bearer,
       [&](const std::string& s) { return std::vector<std::string>{call(http, "echo", echo_args("token " + s))}; }},
      {"an MCP HTTP error body", bearer,
       [&](const std::string& s) {
         return std::vector<std::string>{call(http, "http_error", {{"status", 401}, {"body", "bad token " + s}})};
       }},
  };
  for (auto [provider, key] : {std::pair{LLMProvider::Anthropic, std::string("sk-ant-api03-SECRET/k+y=0123")},
                               std::pair{LLMProvider::Gemini, std::string("AIzaSyTEST/gem+ini=SECRETkey")},
                               std::pair{LLMProvider::OpenAI, std::string("sk-proj-SECRET/k+y=0123")}}) {
    places.push_back({"a provider's error body", key, [&, provider, key](const std::string& s) {
                        use_provider(provider, key);
                        model.always(400, R"({"error":{"code":400,"message":"Bad request for key )" + s + "\"}}");
                        auto answer = run("hello");
                        EXPECT_FALSE(answer);
                        auto out = items_and_events();
                        out.push_back(answer ? dump_json(*answer) : answer.error());
                        return out;
                      }});
  }
  places.push_back({"Gemini's key validation", "AIzaSyTEST/val+idation=SECRET", [&](const std::string& s) {
                      model.always(400, R"({"error":{"code":400,"message":"Bad request for key )" + s + "\"}}");
                      auto r = app.call("validate_llm_api_key", {{"provider", "gemini"}, {"apiKey", "AIzaSyTEST/val+idation=SECRET"}});
                      EXPECT_FALSE(r);
                      return std::vector<std::string>{r ? dump_json(*r) : r.error()};
                    }});
  qt::BackendMock backend;
  places.push_back({"the backend's error message", password, [&](const std::string& s) {
                      backend.reply(200, dump_json(Json{{"errors", {{{"message", "Variable got invalid value " + s}}}},
                                                        {"data", nullptr}}));
                      auto r = qt::run_task(graphql::GraphQLClient::create().desktop_login("a@b.c", password));
                      EXPECT_FALSE(r);
                      return std::vector<std::string>{r ? std::string("signed in") : r.error()};
                    }});

  for (auto& place : places) {
    for (const auto& spelling : spellings()) {
      SCOPED_TRACE(std::string(place.name) + ", " + spelling.name);
      const std::string spelled = spelling.spell(place.secret);
      auto texts = place.run(spelled);
      ASSERT_FALSE(texts.empty());
      EXPECT_NE(texts.back().find("[redacted]"), std::string::npos) << texts.back();
      auto lines = logs.take();
      texts.insert(texts.end(), lines.begin(), lines.end());
      expect_clean(texts, place.secret, spelled);
    }
  }
  qt::run_task(stdio.disconnect());
  qt::run_task(http.disconnect());
}

// A server that echoes the bare token of its "Bearer <token>" header (the whole header value is
// what was configured) gets it into no error text, status, event or log line.
TEST_F(OutsideText, ABearerTokenEchoedBareStaysOutOfErrorsStatusesEventsAndLogs) {
  TraceLog logs;
  const std::string token = "tok-0123456789abcdef/bare";
  qt::HttpPeer peer({qt::hostile_script(), "--http", "--reflect-token"});
  auto r = qt::run_task(
      registry->connect_server(kDesk, "7", qt::http_config("reflect", peer.url(), {{"Authorization", "Bearer " + token}}),
                               app.app));
  ASSERT_FALSE(r);
  auto statuses = qt::run_task(registry->get_desk_status_map(kDesk));
  ASSERT_TRUE(statuses["7"].error);
  EXPECT_NE(statuses["7"].error->find("bad token: [redacted]"), std::string::npos) << *statuses["7"].error;
  std::vector<std::string> texts{r.error(), *statuses["7"].error};
  for (auto& [name, payload] : app.events->take()) texts.push_back(dump_json(payload));
  auto lines = logs.take();
  texts.insert(texts.end(), lines.begin(), lines.end());
  expect_clean(texts, token, token);
}

// The warning of an HTTP server that went away names its address as every other line does:
// without its user info and its query.
TEST_F(OutsideText, TheLineOfAServerThatIsGoneNamesItsAddressWithoutSecrets) {
  TraceLog logs;
  std::optional<qt::HttpPeer> peer;
  peer.emplace(std::vector<std::string>{qt::hostile_script(), "--http"});
  const std::string password = "pw-SECRET-0123", key = "key-SECRET-4567";
  const std::string url = "http://ann:" + password + "@127.0.0.1:" + peer->base_url().substr(peer->base_url().rfind(':') + 1) +
                          "/mcp?api_key=" + key + "&region=eu-west";
  mcp::MCPClient c(qt::http_config("going", url));
  ASSERT_TRUE(qt::run_task(c.connect()));
  peer.reset();
  std::string gone = logs.wait_for("is gone");
  EXPECT_NE(gone.find("MCP server at http://127.0.0.1/mcp is gone"), std::string::npos) << gone;
  for (const auto& line : logs.take()) {
    EXPECT_FALSE(qt::leaks(line, password)) << line;
    EXPECT_FALSE(qt::leaks(line, key)) << line;
  }
  qt::run_task(c.disconnect());
}

// A text is cut after it was cleaned: a secret that runs past the cut (an error line at 2,000
// bytes, an HTTP error body at 500) leaves none of its characters before it.
TEST_F(OutsideText, ASecretAcrossACutLeavesNothingOfItself) {
  TraceLog logs;
  const std::string secret = "tok-0123456789abcdef-ghijklmnop";
  mcp::MCPClient stdio(qt::hostile_config("cut", {{"API_TOKEN", secret}}));
  ASSERT_TRUE(qt::run_task(stdio.connect()));
  auto wrote = qt::run_task(stdio.call_tool("stderr", echo_args("cut-line " + std::string(1970, 'x') + secret + " tail")));
  ASSERT_TRUE(wrote) << wrote.error().text;
  std::string line = logs.wait_for("cut-line");
  EXPECT_NE(line.find("x[redacted]"), std::string::npos) << line.substr(line.size() - 80);
  EXPECT_FALSE(qt::leaks(line, secret)) << line.substr(line.size() - 80);

  qt::HttpPeer peer({qt::hostile_script(), "--http"});
  mcp::MCPClient http(qt::http_config("cut-http", peer.url(), {{"Authorization", secret}}));
  ASSERT_TRUE(qt::run_task(http.connect()));
  auto refused = qt::run_task(
      http.call_tool("http_error", {{"status", 500}, {"body", std::string(480, 'y') + secret + std::string(100, 'z')}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.ends_with("y[redacted]")) << refused.error().text;
  EXPECT_FALSE(qt::leaks(refused.error().text, secret)) << refused.error().text;
  for (const auto& l : logs.take()) EXPECT_FALSE(qt::leaks(l, secret)) << l;
  qt::run_task(stdio.disconnect());
  qt::run_task(http.disconnect());
}

// Configured values that are no secrets, each as a server's environment holds it, and the secret
// beside them.
const std::vector<std::pair<std::string, std::string>> kConfiguration = {
    {"DATA_DIR", "/srv/data-2024"},                   // a folder
    {"ORG_NAME", "Quillora Research Lab"},            // an organisation's name
    {"DEFAULT_MODE", "password"},                     // an ordinary word, in a variable that names no credential
    {"SERVICE_BASE_URL", "https://api.example.com/v2"},  // a plain address
    {"MAX_UPLOAD_BYTES", "16777216"},                 // a number
    {"GIT_AUTHOR_NAME", "Ada King-Lovelace"},         // a name in a variable whose name holds AUTH
};
const std::string kApiKey = "sk-live-0123456789";
const std::string kEchoed = "passwords: password123 in /srv/data-2024/notes/a.txt for Quillora Research Lab";

mcp::TextMap configured_environment() {
  mcp::TextMap env;
  for (const auto& [name, value] : kConfiguration) env[name] = value;
  env["API_KEY"] = kApiKey;
  return env;
}

// The environment a server-everything get-env answer reports, from its result.
Json reported_environment(const Json& result) {
  auto text = result["content"][0]["text"];
  auto env = parse_json(text.is_string() ? text.get<std::string>() : "");
  return env ? *env : Json();
}

void expect_configuration(const Json& env) {
  for (const auto& [name, value] : kConfiguration) EXPECT_EQ(env[name], value) << name;
  EXPECT_EQ(env["API_KEY"], "[redacted]");
}

TEST_F(OutsideText, ConfiguredValuesComeBackUntouchedThroughTheCommands) {
  Json env = Json::object();
  for (const auto& [name, value] : configured_environment()) env[name] = value;
  Json config = {{"name", "everything"},
                 {"transport_type", "Stdio"},
                 {"command", "node"},
                 {"args", Json::array({qt::peer_package_main("server-everything"), "stdio"})},
                 {"env", env},
                 {"headers", Json::object()}};
  auto added = app.call("mcp_add_server", {{"deskId", kDesk}, {"config", config}});
  ASSERT_TRUE(added) << added.error();
  std::string id = std::to_string((*added)["id"].get<int64_t>());
  auto connected = app.call("mcp_connect_server", {{"deskId", kDesk}, {"serverId", id}});
  ASSERT_TRUE(connected) << connected.error();
  auto got = app.call("mcp_call_tool", {{"deskId", kDesk}, {"toolName", "get-env"}, {"arguments", Json::object()}});
  ASSERT_TRUE(got) << got.error();
  expect_configuration(reported_environment(*got));
  auto echoed = app.call("mcp_call_tool", {{"deskId", kDesk}, {"toolName", "echo"}, {"arguments", {{"message", kEchoed}}}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: " + kEchoed);
}

TEST_F(OutsideText, ConfiguredValuesComeBackUntouchedThroughTheModelsToolCalls) {
  use_provider(LLMProvider::Anthropic, "sk-ant-api03-outsideTESTkey00");
  auto connected = qt::run_task(registry->connect_server(
      kDesk, "1",
      qt::node_config("everything", {qt::peer_package_main("server-everything"), "stdio"}, configured_environment()),
      app.app));
  ASSERT_TRUE(connected) << connected.error();
  model.answer(ModelMock::tool_answer(LLMProvider::Anthropic, "get-env", Json::object()));
  model.answer(ModelMock::tool_answer(LLMProvider::Anthropic, "echo", Json{{"message", kEchoed}}));
  model.answer(ModelMock::text_answer(LLMProvider::Anthropic, "Done."));
  auto answer = run("show me the environment");
  ASSERT_TRUE(answer) << answer.error();

  // The stored items and the events.
  std::vector<Json> results;
  auto items = chat::load_chat_message_items(conversation);
  ASSERT_TRUE(items) << items.error();
  for (const auto& i : *items)
    if (i.item_type == "tool_execution") results.push_back(parse_json(i.result.value_or("")).value_or(Json()));
  ASSERT_EQ(results.size(), 2u);
  expect_configuration(reported_environment(results[0]));
  EXPECT_EQ(results[1]["content"][0]["text"], "Echo: " + kEchoed);
  std::vector<Json> completed;
  for (auto& [name, payload] : app.events->take())
    if (name == "tool-execution-completed") completed.push_back(payload["resultData"]);
  ASSERT_EQ(completed.size(), 2u);
  expect_configuration(reported_environment(completed[0]));
  EXPECT_EQ(completed[1]["content"][0]["text"], "Echo: " + kEchoed);

  // What the model was sent back.
  auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  auto sent_result = [&](size_t request) {
    const Json& block = bodies[request]["messages"].back()["content"][0];
    return parse_json(block["content"][0]["text"].get<std::string>()).value_or(Json());
  };
  expect_configuration(reported_environment(sent_result(1)));
  EXPECT_EQ(sent_result(2)["content"][0]["text"], "Echo: " + kEchoed);
}

}  // namespace
}  // namespace quillora
