#include <gtest/gtest.h>

#include "magic/prompt_builder.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using namespace quillora::magic;
using quillora::testing::StoredItem;

namespace {

const std::string kTitleTail =
    "\n\nGenerate a concise, descriptive title that captures the main topic or purpose of this conversation.";

std::string title_prompt(const std::string& max, const std::string& conversation) {
  return "Generate a title for this conversation. Maximum length: " + max + " characters.\n\nConversation:\n" +
         conversation + kTitleTail;
}

std::string prompt_of(std::string_view type, const Json& context) {
  auto p = build_magic_prompt(type, context);
  if (!p) return "ERROR: " + p.error();
  return *p;
}

TEST(MagicPrompt, ConversationTitle) {
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
  std::string first_ten;
  for (int i = 0; i < 10; ++i) first_ten += (i ? "\n" : "") + std::string("user: m") + std::to_string(i);
  Json unusable = Json::array({{{"role", "user"}}, {{"content", 1}, {"role", "user"}}});

  struct Row {
    Json context;
    std::string expected;
  };
  const Row rows[] = {
      {{{"messages", {{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", "yo"}}}}},
       title_prompt("50", "user: hi\nassistant: yo")},
      {{{"maxLength", 30}, {"messages", Json::array()}}, title_prompt("30", "")},
      {{{"maxLength", 0}}, title_prompt("0", "No conversation context available")},
      {{{"maxLength", -5}}, title_prompt("50", "No conversation context available")},
      {{{"maxLength", 2.5}}, title_prompt("50", "No conversation context available")},
      {{{"maxLength", "30"}}, title_prompt("50", "No conversation context available")},
      {{{"messages", twelve}}, title_prompt("50", first_ten)},
      {{{"messages", unusable}}, "Generate a title for this conversation. Maximum length: 50 characters.\n\n"
                                 "Conversation:\n\n\nGenerate a concise, descriptive title that captures the main "
                                 "topic or purpose of this conversation."},
      {Json("not an object"), title_prompt("50", "No conversation context available")},
  };
  for (const auto& r : rows) EXPECT_EQ(prompt_of("ConversationTitle", r.context), r.expected) << r.context.dump();

  // Elements without both texts still count among the ten.
  Json mixed = Json::array({Json::object()});
  for (int i = 0; i < 11; ++i) mixed.push_back({{"role", "r"}, {"content", std::to_string(i)}});
  EXPECT_EQ(format_conversation_lines(mixed).size(), 9u);
}

TEST(MagicPrompt, DataExport) {
  auto expected = [](const std::string& format, const std::string& instruction, const std::string& data,
                     const std::string& options) {
    return "Convert the following data to " + format + " format.\n\n" + instruction + "\n\nData to convert:\n" + data +
           "\n\nAdditional options:\n" + options +
           "\n\nReturn ONLY the converted data in the exact format requested, with no additional explanation or "
           "markdown code blocks.";
  };
  Json ba = Json::parse(R"({"b": 1.50, "a": [1e2, "x"], "c": {}})");
  const std::string ba_text = "{\n  \"a\": [\n    100.0,\n    \"x\"\n  ],\n  \"b\": 1.5,\n  \"c\": {}\n}";
  struct Row {
    Json context;
    std::string expected;
  };
  const Row rows[] = {
      {{{"data", ba}}, expected("JSON", "Output clean, properly formatted JSON.", ba_text, "{}")},
      {{{"data", ba}, {"format", "JSON"}}, expected("JSON", "Output in the requested format.", ba_text, "{}")},
      {{{"data", nullptr}, {"format", "csv"}, {"options", nullptr}},
       expected("CSV",
                "Convert to CSV format with headers. Use comma as delimiter, quote fields containing commas or "
                "newlines.",
                "null", "null")},
      {{{"data", "text"}, {"format", "table"}, {"options", {{"z", true}}}},
       expected("TABLE", "Create a markdown table with aligned columns and proper headers.", "\"text\"",
                "{\n  \"z\": true\n}")},
      {{{"data", 1}, {"format", "yaml"}},
       expected("YAML", "Convert to clean YAML format with proper indentation and no redundant quotes.", "1", "{}")},
      {{{"data", 1}, {"format", "xml"}},
       expected("XML", "Create well-formed XML with a root element and proper nesting.", "1", "{}")},
      {{{"data", 1}, {"format", "straße"}}, expected("STRASSE", "Output in the requested format.", "1", "{}")},
      {{{"format", "json"}}, "ERROR: Missing data in context"},
  };
  for (const auto& r : rows) EXPECT_EQ(prompt_of("DataExport", r.context), r.expected) << r.context.dump();

  // A text that cannot be written as JSON gives the stand-in instead of an exception.
  Json broken = {{"data", std::string("\xff\xfe")}};
  EXPECT_EQ(prompt_of("DataExport", broken),
            expected("JSON", "Output clean, properly formatted JSON.", "Invalid data", "{}"));
}

TEST(MagicPrompt, WorkspaceEnrich) {
  const std::string head =
      "Generate a complete desk configuration for an MCP server with the following details:\n\n";
  const std::string tail = "Based on these capabilities, generate an appropriate desk configuration.";
  struct Row {
    Json context;
    std::string expected;
  };
  const Row rows[] = {
      {{{"server", {{"name", "Files"}, {"packageName", "@x/files"}, {"description", "Local files"}}},
        {"capabilities",
         {{"tools", {{{"name", "read"}, {"description", "Reads"}}, {{"name", "bad"}}, {{"name", "ls"}, {"description", "Lists"}}}},
          {"resources", {1, 2, 3}},
          {"prompts", {1}}}}},
       head + "Server Name: Files\nPackage: @x/files\nDescription: Local files\n\nAvailable Tools:\n- read: Reads\n- ls: "
              "Lists\n\nResources Available: 3 resources\n\nPrompts Available: 1 prompts\n\n" + tail},
      {{{"server", nullptr}, {"capabilities", {{"tools", Json::array()}, {"resources", Json::array()}}}},
       head + "Server Name: Unknown Server\nPackage: \nDescription: \n\nAvailable Tools:\n\n" + tail},
      {{{"server", Json::object()}, {"capabilities", {{"tools", "none"}}}},
       head + "Server Name: Unknown Server\nPackage: \nDescription: \n\n" + tail},
      {{{"capabilities", Json::object()}}, "ERROR: Missing server information"},
      {{{"server", Json::object()}}, "ERROR: Missing capabilities information"},
  };
  for (const auto& r : rows) EXPECT_EQ(prompt_of("WorkspaceEnrich", r.context), r.expected) << r.context.dump();
}

TEST(MagicPrompt, AnalyzeBugReport) {
  Json context = {
      {"userFeedback", "It broke"},
      {"userName", "Ada"},
      {"userEmail", "ada@example.com"},
      {"mcpServers", {{{"name", "files"}, {"packageName", "@x/files"}}, {{"name", 3}}}},
      {"toolExecutions",
       {{{"name", "read"}, {"status", "SUCCESS"}, {"resultSizeChars", 12}, {"executionTimeMs", 5},
         {"error", "ignored"}, {"parameters", {{"path", "/a"}}}},
        {{"name", "write"}, {"status", "success"}, {"error", "denied"}, {"executionTimeMs", 7}},
        {{"status", "FAILED"}, {"parameters", nullptr}},
        Json::object()}}};
  const std::string expected =
      "Analyze this bug report and generate a structured analysis:\n\nUSER FEEDBACK:\nIt broke\n\nUSER "
      "INFORMATION:\nName: Ada\nEmail: ada@example.com\n\nMCP SERVERS CONNECTED:\n- files: @x/files\n- unknown: "
      "unknown\n\nTOOL EXECUTION HISTORY:\n"
      "Tool: read [SUCCESS] → 12 chars (5ms)\nParameters: {\n  \"path\": \"/a\"\n}\n\n"
      "Tool: write [success] → Error: denied (7ms)\nParameters: {}\n\n"
      "Tool: unknown_tool [FAILED]\nParameters: null\n\n"
      "Tool: unknown_tool [UNKNOWN]\nParameters: {}"
      "\n\nGenerate a comprehensive bug analysis that identifies the root cause and provides actionable solutions.";
  EXPECT_EQ(prompt_of("AnalyzeBugReport", context), expected);

  Json bare = {{"userFeedback", "x"}, {"toolExecutions", Json::array()}, {"mcpServers", Json::array()}};
  EXPECT_EQ(prompt_of("AnalyzeBugReport", bare),
            "Analyze this bug report and generate a structured analysis:\n\nUSER FEEDBACK:\nx\n\nUSER "
            "INFORMATION:\nName: Unknown User\nEmail: " +
                std::string(kUnknownUserEmail) +
                "\n\nMCP SERVERS CONNECTED:\nNo MCP servers connected\n\nTOOL EXECUTION HISTORY:\n\n\nGenerate a "
                "comprehensive bug analysis that identifies the root cause and provides actionable solutions.");

  EXPECT_EQ(prompt_of("AnalyzeBugReport", Json::object()), "ERROR: Missing user feedback");
  EXPECT_EQ(prompt_of("AnalyzeBugReport", {{"userFeedback", 1}, {"toolExecutions", Json::array()}}),
            "ERROR: Missing user feedback");
  EXPECT_EQ(prompt_of("AnalyzeBugReport", {{"userFeedback", "x"}, {"toolExecutions", Json::object()}}),
            "ERROR: Missing tool executions");
}

TEST(MagicPrompt, UnknownTypes) {
  for (const char* type : {"conversationtitle", "dataexport", "ConversationTitle ", ""})
    EXPECT_EQ(prompt_of(type, Json::object()), std::string("ERROR: Unknown magic operation type: ") + type);
}

class MagicConversationPrompt : public ::testing::Test {
 protected:
  quillora::testing::TestApp app;
};

TEST_F(MagicConversationPrompt, WorkflowKindsReadTheStoredItems) {
  int64_t id = quillora::testing::add_conversation();
  using quillora::testing::add_item;
  add_item(id, {"user", std::string("List my files")});
  add_item(id, {"tool_execution", std::nullopt, "ls", R"({"z":1,"a":"b"})", "[1]"});
  add_item(id, {"tool_execution", std::nullopt, "bad_params", "not json", "x"});
  add_item(id, {"tool_execution", std::nullopt, "failed", "{}", std::nullopt, std::string("boom")});
  add_item(id, {"tool_execution", std::nullopt, "no_params", std::nullopt, "x"});
  add_item(id, {"assistant", std::nullopt});
  add_item(id, {"system", std::string("note")});
  add_item(id, {"assistant", std::string("Here")});
  // An earlier round comes first whatever its sequence.
  add_item(id, {"user", std::string("First"), {}, {}, {}, {}, {}, 0});

  const std::string expected =
      "Analyze this conversation and extract the workflow as a reusable prompt:\n\n"
      "[\n"
      "  {\n    \"content\": \"First\",\n    \"type\": \"user\"\n  },\n"
      "  {\n    \"content\": \"List my files\",\n    \"type\": \"user\"\n  },\n"
      "  {\n    \"name\": \"ls\",\n    \"parameters\": {\n      \"a\": \"b\",\n      \"z\": 1\n    },\n    \"type\": "
      "\"tool\"\n  },\n"
      "  {\n    \"name\": \"bad_params\",\n    \"parameters\": {},\n    \"type\": \"tool\"\n  },\n"
      "  {\n    \"content\": \"Here\",\n    \"type\": \"assistant\"\n  }\n"
      "]";
  for (const char* type : {"ConversationToPrompt", "ConversationToComponents"}) {
    EXPECT_EQ(prompt_of(type, {{"conversationId", id}}), expected);
  }
  EXPECT_EQ(prompt_of("ConversationToPrompt", {{"conversationId", id + 100}}),
            "Analyze this conversation and extract the workflow as a reusable prompt:\n\n[]");
  for (Json bad : {Json(12.0), Json("12"), Json(nullptr), Json(18446744073709551615ull)})
    EXPECT_EQ(prompt_of("ConversationToComponents", {{"conversationId", bad}}),
              "ERROR: Missing conversationId in context");
}

TEST_F(MagicConversationPrompt, PreviewAsDashCollectsRequestsAndResults) {
  int64_t id = quillora::testing::add_conversation();
  using quillora::testing::add_item;
  add_item(id, {"user", std::string("We work together")});   // "get" inside a word
  add_item(id, {"user", std::string("Hello there")});        // no request word
  add_item(id, {"user", std::string("SHOW ME THE SALES")});  // capitals keep
  add_item(id, {"tool_execution", std::nullopt, "sales", R"({"q":"x"})", R"({"total":3})"});
  add_item(id, {"tool_execution", std::nullopt, "raw", "nope", "plain text"});
  add_item(id, {"tool_execution", std::nullopt, "failed", "{}", "x", std::string("err")});
  add_item(id, {"tool_execution", std::nullopt, "no_result", "{}", std::nullopt});

  std::string prompt = prompt_of("PreviewAsDash", {{"conversationId", id}});
  const std::string requests =
      "USER DATA REQUESTS:\n[\n  {\n    \"request\": \"We work together\",\n    \"type\": \"data_request\"\n  },\n"
      "  {\n    \"request\": \"SHOW ME THE SALES\",\n    \"type\": \"data_request\"\n  }\n]\n\n";
  const std::string results =
      "TOOL EXECUTION RESULTS:\n[\n  {\n    \"data\": {\n      \"total\": 3\n    },\n    \"parameters\": {\n      "
      "\"q\": \"x\"\n    },\n    \"tool\": \"sales\"\n  },\n  {\n    \"data\": {\n      \"raw\": \"plain text\"\n    "
      "},\n    \"parameters\": {},\n    \"tool\": \"raw\"\n  }\n]\n\nINSTRUCTIONS:\n1. Extract the actual data";
  EXPECT_TRUE(prompt.starts_with("Create a data visualization dashboard from these tool execution results.\n\n" +
                                 requests + results))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("easily accessible and explorable."));

  EXPECT_EQ(prompt_of("PreviewAsDash", {{"conversationId", "12"}}), "ERROR: Missing conversationId in context");
  std::string empty = prompt_of("PreviewAsDash", {{"conversationId", id + 1}});
  EXPECT_NE(empty.find("USER DATA REQUESTS:\n[]\n\nTOOL EXECUTION RESULTS:\n[]\n\n"), std::string::npos);
}

TEST_F(MagicConversationPrompt, StoredTextThatIsNotUtf8FailsTheCollection) {
  int64_t id = quillora::testing::add_conversation();
  quillora::testing::add_item(id, {"user", std::string("show \xff")});
  auto workflow = build_magic_prompt("ConversationToPrompt", {{"conversationId", id}});
  ASSERT_FALSE(workflow);
  EXPECT_TRUE(workflow.error().starts_with("Failed to collect conversation items: Invalid UTF-8")) << workflow.error();
  auto dash = build_magic_prompt("PreviewAsDash", {{"conversationId", id}});
  ASSERT_FALSE(dash);
  EXPECT_TRUE(dash.error().starts_with("Failed to collect conversation items: ")) << dash.error();
}

}  // namespace
