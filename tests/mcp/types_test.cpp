/*
 * Pins the exact text and acceptance rules of the MCP value types, without a server or a database.
 * Config readers are fed a known-good object that each case alters, while writers are compared as
 * dumped strings, so key order and explicit nulls count as much as values. Two spellings of the
 * transport are kept apart: the variant name in configs and the lower-case text in database rows.
 * The last check feeds a config through reader and writer and expects the same content back.
 */
#include <gtest/gtest.h>

#include "mcp/types.hpp"

using namespace quillora;
using namespace quillora::mcp;

namespace {

// Builds a new object on each call, so a change made by one case can't leak into the next. Its key
// order is also the order the round trip at the end of the file expects.
Json base_config() {
  return Json::parse(R"({"name":"fs","transport_type":"Stdio","command":"npx","args":["-y","pkg"],"env":{"A":"1"},
                         "working_dir":null,"url":null,"headers":{}})");
}

}  // namespace

TEST(McpTypes, ServerConfigReader) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::optional<std::string> error_part;  // none: accepted
  };
  // Absence is not treated alike for all keys: `command` may be missing, but `args` and `headers`
  // may not, and a null `args` is refused rather than read as an empty list.
  std::vector<Case> cases = {
      {"complete object", [](Json&) {}, std::nullopt},
      {"no command key", [](Json& j) { j.erase("command"); }, std::nullopt},
      {"extra keys ignored", [](Json& j) { j["description"] = "x"; }, std::nullopt},
      {"one-key object variant", [](Json& j) { j["transport_type"] = Json{{"Stdio", nullptr}}; }, std::nullopt},
      {"missing args", [](Json& j) { j.erase("args"); }, "missing field `args`"},
      {"null args", [](Json& j) { j["args"] = nullptr; }, "invalid type: null"},
      {"database text refused", [](Json& j) { j["transport_type"] = "stdio"; }, "unknown variant `stdio`, expected `Stdio` or `HttpStreamable`"},
      {"env value not text", [](Json& j) { j["env"]["A"] = 5; }, "invalid type: integer `5`"},
      {"missing headers", [](Json& j) { j.erase("headers"); }, "missing field `headers`"},
  };
  for (const auto& c : cases) {
    Json j = base_config();
    c.change(j);
    auto r = MCPServerConfig::from_json(j);
    if (!c.error_part) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->transport_type, TransportType::Stdio) << c.what;
    } else {
      // An assertion, not an expectation, because error() is read next; it also ends the whole
      // test at the first wrongly accepted case.
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().find(*c.error_part), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // An explicit null is accepted just as the erased key was, and reads as no command rather than
  // as empty text.
  auto no_command = base_config();
  no_command["command"] = nullptr;
  EXPECT_FALSE(MCPServerConfig::from_json(no_command)->command.has_value());

  // The array form is positional, in the key order of base_config: index 1 is the transport, index
  // 6 the url and index 7 the headers.
  Json array = Json::parse(R"(["s","HttpStreamable",null,[],{},null,"https://x/mcp",{"Authorization":"t"}])");
  auto from_array = MCPServerConfig::from_json(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->transport_type, TransportType::HttpStreamable);
  EXPECT_EQ(from_array->url, "https://x/mcp");
  // Dropping index 7 leaves seven elements, so the headers are missing and the array is refused,
  // as the object without that key was.
  array.erase(array.size() - 1);
  EXPECT_FALSE(MCPServerConfig::from_json(array));
}

TEST(McpTypes, TransportDatabaseTexts) {
  EXPECT_EQ(transport_type_from_db_text("stdio"), TransportType::Stdio);
  EXPECT_EQ(transport_type_from_db_text("http-streamable"), TransportType::HttpStreamable);
  // Matching is exact: case and surrounding spaces count. The error repeats the input unchanged,
  // so " stdio" keeps its leading space in the message.
  for (const char* bad : {"Stdio", "HttpStreamable", "STDIO", " stdio", "stdio ", ""})
    EXPECT_EQ(transport_type_from_db_text(bad).error(), std::string("Invalid transport type: ") + bad);
  EXPECT_EQ(transport_type_to_db_text(TransportType::Stdio), "stdio");
  EXPECT_EQ(transport_type_to_db_text(TransportType::HttpStreamable), "http-streamable");
}

// A reordered or omitted key fails these comparisons even when the parsed JSON would be
// equivalent.
TEST(McpTypes, JsonFormsKeepKeyOrderAndNulls) {
  ToolInfo tool{"t", std::nullopt, Json::object()};
  EXPECT_EQ(dump_json(tool.to_json()), R"({"name":"t","description":null,"inputSchema":{}})");
  PromptInfo prompt{"p", std::nullopt, {{"a", std::nullopt, false}}};
  EXPECT_EQ(dump_json(prompt.to_json()),
            R"({"name":"p","description":null,"arguments":[{"name":"a","description":null,"required":false}]})");
  // A prompt built from its name alone writes an empty arguments list, while its unset description
  // is written as null.
  EXPECT_EQ(dump_json(PromptInfo{"q"}.to_json()), R"({"name":"q","description":null,"arguments":[]})");
  ResourceInfo res{"Notes", std::nullopt, "file:///n", "text/plain"};
  EXPECT_EQ(dump_json(NamespacedResource{"Notes", "Notes", "7", res}.to_json()),
            R"({"original_name":"Notes","namespaced_name":"Notes","server_id":"7","resource":{"name":"Notes","description":null,"uri":"file:///n","mimeType":"text/plain"}})");

  ServerStatusInfo off{"3", ServerStatus::Error, "boom", std::nullopt};
  EXPECT_EQ(dump_json(off.to_json()), R"({"server_id":"3","status":"Error","error":"boom","capabilities":null})");

  // Lists that were never set are written as null; the connected event below sets an empty prompts
  // list and gets [], so a reader can tell "not given" from "none".
  MCPStatusChangedEvent connecting{"d", "3", "fs", "Connecting"};
  EXPECT_EQ(dump_json(connecting.to_json()),
            R"({"desk_id":"d","server_id":"3","server_name":"fs","status":"Connecting","tools":null,"resources":null,"prompts":null,"error":null})");
  MCPStatusChangedEvent connected{"d", "3", "fs", "Connected", std::vector<ToolInfo>{tool}, std::vector<ResourceInfo>{},
                                  std::vector<PromptInfo>{}};
  EXPECT_EQ(connected.to_json()["prompts"], Json::array());

  // Only the id and transport are set, so the rest shows the defaults: a null command but an empty
  // args array. The transport is plain text here and is written as stored.
  MCPServer row;
  row.id = 4;
  row.transport_type = "stdio";
  Json j = row.to_json();
  EXPECT_TRUE(j["command"].is_null());
  EXPECT_EQ(j["transportType"], "stdio");
  EXPECT_EQ(j["args"], Json::array());
  // Iteration follows the order in which the keys were written, which makes the list below a check
  // on the order of the row's fields.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "deskId", "name", "transportType", "isActive", "createdAt", "updatedAt",
                                            "command", "args", "env", "workingDir", "url", "headers"}));
  EXPECT_EQ(dump_json(MCPStatusSummary{true, 2, 1, 0}.to_json()),
            R"({"connected":true,"tools_count":2,"resources_count":1,"prompts_count":0})");

  auto config = MCPServerConfig::from_json(base_config());
  EXPECT_EQ(dump_json(config->to_json()),
            R"({"name":"fs","transport_type":"Stdio","command":"npx","args":["-y","pkg"],"env":{"A":"1"},"working_dir":null,"url":null,"headers":{}})");
}
