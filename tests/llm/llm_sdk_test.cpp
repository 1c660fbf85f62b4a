// The official provider SDKs (tests/peers) against the same mock: they read its answers as our
// clients do, and their requests, chat turns and one-shot operations alike, carry the member and
// header names that ours carry.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unistd.h>

#include "llm/client.hpp"
#include "magic/model_access.hpp"
#include "runtime/process.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"
#include "support/test_helpers.hpp"

using namespace quillora;
using namespace quillora::llm;

namespace {

using quillora::testing::json_text;


// Every member path of a JSON value: "tools[].input_schema.type" and so on.
void collect_paths(const Json& v, const std::string& at, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string p = at.empty() ? it.key() : at + "." + it.key();
      out.insert(p);
      collect_paths(it.value(), p, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collect_paths(e, at + "[]", out);
  }
}

std::set<std::string> paths(const std::string& body) {
  std::set<std::string> out;
  auto parsed = parse_json(body);
  if (parsed) collect_paths(*parsed, "", out);
  return out;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& e : s) out += e + " ";
  return out;
}

struct Recorded {
  std::string body;
  std::string key_param;                     // the "key" query parameter, "" when none
  std::map<std::string, std::string> headers;  // names lower case
  explicit Recorded(const quillora::testing::ModelMock::Request& r) : body(r.body), key_param(r.key_param) {
    for (const auto& [name, value] : r.headers) {
      std::string l = name;
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[l] = value;
    }
  }
  std::set<std::string> header_names() const {
    std::set<std::string> out;
    for (const auto& [name, value] : headers) out.insert(name);
    return out;
  }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};


// The node program on PATH, or "" when there is none.
std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / "node";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// The SDK script, run by the node on PATH, against the model mock.
class LlmSdkPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(QT_SOURCE_DIR) + "/tests/peers/node_modules/openai"))
      GTEST_SKIP() << "test peers not installed (scripts/setup.sh)";
    node = find_node();
    ASSERT_FALSE(node.empty()) << "node not found on PATH";
  }
  const std::string script = std::string(QT_SOURCE_DIR) + "/tests/peers/llm_sdk_roundtrip.mjs";
  std::string node;
  quillora::testing::ModelMock mock;
};

}  // namespace

TEST_F(LlmSdkPeers, SdksReadTheCannedAnswersAndSpeakOurNames) {
  quillora::testing::TempHome home;
  const std::string base = mock.url();

  // Where the wire forms differ by design: Gemini's declarations list is written in snake case,
  // and the SDK sends the key in a header where ours carries it in the query.
  // How each side carries the key: ours as the wire rules of each provider say (Anthropic: the
  // "x-api-key" header with the key itself; Gemini: the "key" query parameter, no key header;
  // OpenAI: a bearer "authorization" header), the SDK as its pinned version does.
  struct KeyRule {
    std::string header;  // "" : the key travels in the query
    std::string value;
  };
  struct Expect {
    LLMProvider provider;
    std::set<std::string> only_ours, only_sdk;
    KeyRule ours, sdk;
  };
  const std::string key = "sk-test-123";
  for (const auto& e : std::vector<Expect>{
           // The Anthropic SDK of this version sends the key as a bearer token.
           {LLMProvider::Anthropic, {}, {}, {"x-api-key", key}, {"authorization", "Bearer " + key}},
           {LLMProvider::Gemini,
            {"tools[].function_declarations", "tools[].function_declarations[].description",
             "tools[].function_declarations[].name", "tools[].function_declarations[].parameters",
             "tools[].function_declarations[].parameters.properties",
             "tools[].function_declarations[].parameters.properties.q",
             "tools[].function_declarations[].parameters.properties.q.type",
             "tools[].function_declarations[].parameters.required",
             "tools[].function_declarations[].parameters.type"},
            {"tools[].functionDeclarations", "tools[].functionDeclarations[].description",
             "tools[].functionDeclarations[].name", "tools[].functionDeclarations[].parameters",
             "tools[].functionDeclarations[].parameters.properties",
             "tools[].functionDeclarations[].parameters.properties.q",
             "tools[].functionDeclarations[].parameters.properties.q.type",
             "tools[].functionDeclarations[].parameters.required",
             "tools[].functionDeclarations[].parameters.type"},
            {"", key},
            {"x-goog-api-key", key}},
           // Our schema clean-up closes objects; the SDK sends the schema as given.
           {LLMProvider::OpenAI, {"tools[].function.parameters.additionalProperties"}, {}, {"authorization", "Bearer " + key},
            {"authorization", "Bearer " + key}},
       }) {
    SCOPED_TRACE(std::string(provider_text(e.provider)));
    mock.always(200, quillora::testing::canned_provider_answer(e.provider));
    const size_t before = mock.count();
    auto sdk = process::run_capture({node, script, std::string(provider_text(e.provider)), base},
                                    std::chrono::seconds(60));
    ASSERT_TRUE(sdk) << sdk.error();
    ASSERT_EQ(sdk->exit_code, 0) << sdk->err;
    auto parsed = parse_json(sdk->out);
    ASSERT_TRUE(parsed) << sdk->out;
    EXPECT_EQ(nlohmann::json(*parsed), nlohmann::json::parse(R"({"text":"Hello","calls":[{"name":"search","input":{"q":"x"}}]})"));

    auto client = make_client(e.provider, key);
    LLMRequest request{.messages = {json_text(R"({"role":"user","content":"Hi"})")},
                       .system_prompt = "Be brief",
                       .tools = {{"search", "Find things",
                                  json_text(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")}},
                       .forced_tool = "search"};
    auto ours = asio::co_spawn(Runtime::global().executor(), client->send_message(std::move(request)), asio::use_future)
                    .get();
    ASSERT_TRUE(ours) << ours.error().text;
    EXPECT_EQ(ours->content, "Hello");

    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), before + 2);
    const Recorded theirs(seen[before]);
    const Recorded mine(seen[before + 1]);
    EXPECT_EQ(seen[before].refusal, std::nullopt);
    EXPECT_EQ(seen[before + 1].refusal, std::nullopt);
    // The key: exactly where each side's rule puts it, and nowhere else.
    const std::set<std::string> key_headers{"x-api-key", "authorization", "x-goog-api-key"};
    for (const auto& [side, rule, rec] : {std::tuple{"ours", e.ours, &mine}, std::tuple{"sdk", e.sdk, &theirs}}) {
      SCOPED_TRACE(side);
      for (const auto& h : key_headers)
        EXPECT_EQ(rec->header(h), h == rule.header ? rule.value : "") << "header " << h;
      EXPECT_EQ(rec->key_param, rule.header.empty() ? rule.value : "");
    }
    if (e.provider == LLMProvider::Anthropic) {
      EXPECT_EQ(mine.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(theirs.header("anthropic-version").empty());
    }
    EXPECT_EQ(mine.header("content-type"), "application/json");
    // Every other header of ours is one the SDK sends too.
    for (const auto& h : mine.header_names())
      if (h != "host" && h != "content-length" && h != "accept" && h != "accept-encoding" && !key_headers.count(h)) {
        EXPECT_TRUE(theirs.headers.count(h)) << "header " << h << " not sent by the SDK";
      }
    std::set<std::string> a = paths(mine.body), b = paths(theirs.body), only_ours, only_sdk;
    for (const auto& p : a)
      if (!b.count(p)) only_ours.insert(p);
    for (const auto& p : b)
      if (!a.count(p)) only_sdk.insert(p);
    EXPECT_EQ(only_ours, e.only_ours) << joined(only_ours);
    EXPECT_EQ(only_sdk, e.only_sdk) << joined(only_sdk);
  }
}

// A magic operation runs on whichever provider has a key: its one request, forced tool and model
// settings included, goes out the way the provider's SDK writes the same request.
TEST_F(LlmSdkPeers, MagicRequestsGoOutAsEachSdkWritesThem) {
  quillora::testing::EnvVar analytics("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:1");
  struct Case {
    LLMProvider provider;
    std::string operation;
    Json context;
  };
  const Json enrich = {{"server", {{"name", "Search"}}}, {"capabilities", {{"tools", Json::array()}}}};
  const Json title = {{"messages", {{{"role", "user"}, {"content", "Plan a trip"}}}}};
  for (const auto& c : std::vector<Case>{{LLMProvider::Anthropic, "WorkspaceEnrich", enrich},
                                         {LLMProvider::Gemini, "WorkspaceEnrich", enrich},
                                         {LLMProvider::OpenAI, "WorkspaceEnrich", enrich},
                                         // A text operation: no tools, the operation's temperature.
                                         {LLMProvider::Anthropic, "ConversationTitle", title},
                                         {LLMProvider::Gemini, "ConversationTitle", title},
                                         {LLMProvider::OpenAI, "ConversationTitle", title},
                                         // The premium tier: o3, which takes no temperature.
                                         {LLMProvider::OpenAI, "DataExport", {{"data", {1, 2}}}}}) {
    SCOPED_TRACE(std::string(provider_text(c.provider)) + " " + c.operation);
    quillora::testing::TestApp app;
    magic::MagicServices services = magic::default_services();
    services.api_key = [&c](LLMProvider p) -> Result<std::string> {
      if (p != c.provider) return fail(std::string("no key"));
      return std::string("sk-test-123");
    };
    app.app->states().manage(std::make_shared<magic::MagicServices>(services));
    auto result = app.call("execute_magic_operation",
                           {{"operationType", c.operation}, {"context", c.context}, {"deskId", "d"}});
    ASSERT_TRUE(result) << result.error();
    auto ours = mock.last();
    ASSERT_EQ(ours.refusal, std::nullopt) << *ours.refusal;
    const Json& body = ours.json;

    // The same operation for the SDK, read back from what we sent.
    Json op = Json::object();
    op["model"] = ours.model;
    switch (c.provider) {
      case LLMProvider::Anthropic:
        op["system"] = body["system"];
        op["prompt"] = body["messages"][0]["content"];
        op["maxTokens"] = body["max_tokens"];
        if (body.contains("temperature")) op["temperature"] = body["temperature"];
        if (body.contains("tools"))
          op["tool"] = {{"name", body["tools"][0]["name"]},
                        {"description", body["tools"][0]["description"]},
                        {"schema", body["tools"][0]["input_schema"]}};
        break;
      case LLMProvider::Gemini: {
        op["system"] = body["systemInstruction"]["parts"][0]["text"];
        op["prompt"] = body["contents"][0]["parts"][0]["text"];
        op["maxTokens"] = body["generationConfig"]["maxOutputTokens"];
        op["temperature"] = body["generationConfig"]["temperature"];
        if (body.contains("tools")) {
          const Json& d = body["tools"][0]["function_declarations"][0];
          op["tool"] = {{"name", d["name"]}, {"description", d["description"]}, {"schema", d["parameters"]}};
        }
        break;
      }
      case LLMProvider::OpenAI:
        op["messages"] = body["messages"];
        op["maxTokensKey"] = body.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
        op["maxTokens"] = body.contains("max_completion_tokens") ? body["max_completion_tokens"] : body["max_tokens"];
        if (body.contains("temperature")) op["temperature"] = body["temperature"];
        if (body.contains("tools"))
          op["tool"] = {{"name", body["tools"][0]["function"]["name"]},
                        {"description", body["tools"][0]["function"]["description"]},
                        {"schema", body["tools"][0]["function"]["parameters"]}};
        break;
    }
    std::filesystem::path op_file = app.home.root() / "operation.json";
    quillora::testing::write_file(op_file, op.dump());
    auto sdk = process::run_capture({node, script, std::string(provider_text(c.provider)), mock.url(), op_file.string()},
                                    std::chrono::seconds(60));
    ASSERT_TRUE(sdk) << sdk.error();
    ASSERT_EQ(sdk->exit_code, 0) << sdk->err;
    auto theirs = mock.last();
    ASSERT_EQ(theirs.refusal, std::nullopt) << *theirs.refusal;
    EXPECT_EQ(theirs.path, ours.path);
    // The SDK read the mock's answer as the runner did: a call of the forced tool.
    auto read = parse_json(sdk->out);
    ASSERT_TRUE(read) << sdk->out;
    if (op.contains("tool")) {
      ASSERT_EQ((*read)["calls"].size(), 1u) << sdk->out;
      EXPECT_EQ((*read)["calls"][0]["name"], op["tool"]["name"]);
    } else {
      EXPECT_EQ((*read)["text"], "Hello") << sdk->out;
      EXPECT_EQ(*result, Json("Hello"));
    }
    // Member for member the same request, but for the spelling of Gemini's declarations list.
    std::set<std::string> mine;
    for (std::string p : paths(ours.body)) {
      if (auto at = p.find("function_declarations"); at != std::string::npos) p.replace(at, 21, "functionDeclarations");
      mine.insert(p);
    }
    std::set<std::string> sdk_paths = paths(theirs.body), only_ours, only_sdk;
    for (const auto& p : mine)
      if (!sdk_paths.count(p)) only_ours.insert(p);
    for (const auto& p : sdk_paths)
      if (!mine.count(p)) only_sdk.insert(p);
    EXPECT_TRUE(only_ours.empty()) << joined(only_ours);
    EXPECT_TRUE(only_sdk.empty()) << joined(only_sdk);
  }
}
