// The official provider SDKs (tests/peers) against the same mock: they read its canned answers as
// our clients do, and their requests carry the member and header names that ours carry.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unistd.h>

#include "llm/client.hpp"
#include "runtime/process.hpp"
#include "canned_answers.hpp"
#include "support/mock_server.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using namespace quillora::llm;

namespace {

Json j(std::string_view text) { return Json::parse(text); }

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

}  // namespace

TEST(LlmSdkPeers, SdksReadTheCannedAnswersAndSpeakOurNames) {
  quillora::testing::TempHome home;
  std::string script = std::string(QT_SOURCE_DIR) + "/tests/peers/llm_sdk_roundtrip.mjs";
  if (!std::filesystem::exists(std::string(QT_SOURCE_DIR) + "/tests/peers/node_modules/openai"))
    GTEST_SKIP() << "test peers not installed (scripts/setup.sh)";
  std::string node = find_node();
  ASSERT_FALSE(node.empty()) << "node not found on PATH";

  std::mutex mutex;
  std::vector<Recorded> seen;
  LLMProvider current = LLMProvider::Anthropic;
  quillora::testing::MockServer server;
  server.server().Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    Recorded r{req.body, req.get_param_value("key"), {}};
    for (const auto& [name, value] : req.headers) {
      std::string l = name;
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[l] = value;
    }
    std::lock_guard lock(mutex);
    seen.push_back(std::move(r));
    res.set_content(quillora::testing::canned_provider_answer(current), "application/json");
  });
  std::string base = server.start();
  setenv("QUILLORA_ANTHROPIC_BASE_URL", base.c_str(), 1);
  setenv("QUILLORA_GEMINI_BASE_URL", base.c_str(), 1);
  setenv("QUILLORA_OPENAI_BASE_URL", base.c_str(), 1);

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
    current = e.provider;
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    auto sdk = process::run_capture({node, script, std::string(provider_text(e.provider)), base},
                                    std::chrono::seconds(60));
    ASSERT_TRUE(sdk) << sdk.error();
    ASSERT_EQ(sdk->exit_code, 0) << sdk->err;
    auto parsed = parse_json(sdk->out);
    ASSERT_TRUE(parsed) << sdk->out;
    EXPECT_EQ(nlohmann::json(*parsed), nlohmann::json::parse(R"({"text":"Hello","calls":[{"name":"search","input":{"q":"x"}}]})"));

    auto client = make_client(e.provider, key);
    auto tools = client->convert_tools({{"search", "Find things",
                                         j(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")}});
    auto ours = asio::co_spawn(Runtime::global().executor(),
                               client->send_message({j(R"({"role":"user","content":"Hi"})")}, tools, "Be brief",
                                                    j(R"({"type":"tool","name":"search"})"), {}),
                               asio::use_future)
                    .get();
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->content, "Hello");

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    const Recorded& theirs = seen[0];
    const Recorded& mine = seen[1];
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
  for (const char* v : {"QUILLORA_ANTHROPIC_BASE_URL", "QUILLORA_GEMINI_BASE_URL", "QUILLORA_OPENAI_BASE_URL"})
    unsetenv(v);
}
