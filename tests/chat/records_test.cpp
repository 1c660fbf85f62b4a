/*
 * Feeds hand-built JSON to the chat record readers and checks the decoded values, the exact text
 * written back, or the exact error message. The item tests start from one small valid object or
 * from one ordered key list, then change a part and read again. The prompt tests cover two
 * behaviours: stored variable lists, where unreadable text gives an empty list, and create or
 * update requests, where the first problem comes back as an error.
 */
#include <gtest/gtest.h>

#include "chat/records.hpp"

using namespace quillora;
using chat::ChatMessageItem;

namespace {
// The order counts twice: it is the order in which to_json writes its keys, and the position of
// each value in the array form. `sequence`, at index 3, is the fourth key of the object and the
// fourth element of the array.
const char* kItemKeys[] = {"item_id",     "conversation_id", "item_type",    "sequence",   "round_number",
                           "content",     "thoughts",        "tool_name",    "tool_use_id", "execution_id",
                           "parameters",  "result",          "error",        "execution_time_ms", "level",
                           "file_resource_ids", "created_at"};

// Five keys are enough for a successful read; the other twelve of the record come back as null.
// Each call builds a new object, so a test can change its own copy.
Json minimal() {
  return Json{{"item_id", "user_1"}, {"conversation_id", 3}, {"item_type", "user"}, {"sequence", 1},
              {"created_at", "2025-01-01 00:00:00"}};
}
// Success gives "<read>", which no expected message equals, so a case that decodes by mistake
// fails with a readable difference.
std::string read_error(const Json& j) {
  auto r = ChatMessageItem::from_json(j);
  return r ? "<read>" : r.error();
}
}  // namespace

TEST(ChatMessageItemRecord, MinimalObjectRoundTripsWithEveryKey) {
  Json in = minimal();
  // An explicit null reads like an absent optional key, and the unknown keys `metadata` and `id`
  // are skipped without an error and do not reappear in the output.
  in["content"] = nullptr;
  in["metadata"] = "ignored";
  in["id"] = 99;
  auto r = ChatMessageItem::from_json(in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->content);
  Json out = r->to_json();
  // This must stop the test on a mismatch, because the loop below indexes kItemKeys by position
  // and an extra key would read past its end.
  ASSERT_EQ(out.size(), 17u);
  size_t i = 0;
  for (auto it = out.begin(); it != out.end(); ++it, ++i) EXPECT_EQ(it.key(), kItemKeys[i]);
  EXPECT_EQ(dump_json(out),
            R"({"item_id":"user_1","conversation_id":3,"item_type":"user","sequence":1,"round_number":null,)"
            R"("content":null,"thoughts":null,"tool_name":null,"tool_use_id":null,"execution_id":null,)"
            R"("parameters":null,"result":null,"error":null,"execution_time_ms":null,"level":null,)"
            R"("file_resource_ids":null,"created_at":"2025-01-01 00:00:00"})");
}

TEST(ChatMessageItemRecord, FullArrayFormMatchesObjectForm) {
  Json obj = Json::object();
  Json arr = Json::array();
  // Listed in the order of kItemKeys. `parameters`, `result` and `file_resource_ids` are strings
  // that contain JSON text, and they must come back as the same strings, not as parsed trees.
  Json values[] = {"tool_exec_1", 7,    "tool_execution", 4,       2,    "c",     "t",   "read_file", "tu_1",
                   "ex_1",        "{}", "{\"ok\":1}",      "broke", 125,  "info", "[\"r1\"]", "2025-01-01 00:00:00"};
  for (size_t i = 0; i < 17; ++i) {
    obj[kItemKeys[i]] = values[i];
    arr.push_back(values[i]);
  }
  auto a = ChatMessageItem::from_json(obj);
  auto b = ChatMessageItem::from_json(arr);
  ASSERT_TRUE(a && b);
  // Both results are compared with the object, so a record read from an array is still written
  // with keys.
  EXPECT_EQ(a->to_json(), obj);
  EXPECT_EQ(b->to_json(), obj);
}

TEST(ChatMessageItemRecord, ReadingErrorsUseTheDecoderWording) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
  };
  // With `sequence` and `item_id` both gone, the message names `item_id`, the earlier key of the
  // record. 9223372036854775808 is one above the largest i64, so it is an invalid value, while 1.5
  // is already an invalid type.
  const Case cases[] = {
      {"no created_at", [](Json& j) { j.erase("created_at"); }, "missing field `created_at`"},
      {"no item_id and sequence", [](Json& j) { j.erase("sequence"); j.erase("item_id"); }, "missing field `item_id`"},
      {"id as string", [](Json& j) { j["conversation_id"] = "5"; }, "invalid type: string \"5\", expected i64"},
      {"id with fraction", [](Json& j) { j["conversation_id"] = 1.5; }, "invalid type: floating point `1.5`, expected i64"},
      {"id beyond i64", [](Json& j) { j["conversation_id"] = 9223372036854775808ULL; },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"null sequence", [](Json& j) { j["sequence"] = nullptr; }, "invalid type: null, expected i64"},
      {"null item_type", [](Json& j) { j["item_type"] = nullptr; }, "invalid type: null, expected a string"},
      {"parameters as object", [](Json& j) { j["parameters"] = Json{{"a", 1}}; }, "invalid type: map, expected a string"},
      {"round as string", [](Json& j) { j["round_number"] = "2"; }, "invalid type: string \"2\", expected i64"},
      // A wrong value is reported as soon as its key is reached, before missing keys.
      {"wrong before missing", [](Json& j) { j.erase("item_id"); j["level"] = true; },
       "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json j = minimal();
    c.change(j);
    EXPECT_EQ(read_error(j), c.message);
  }
  EXPECT_EQ(read_error(Json::array({"a", 1, "user", 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr})),
            "invalid length 16, expected struct ChatMessageItem with 17 elements");
  // Named for its final length: 4 values and 12 nulls make 16, the date makes 17, which is
  // accepted, and one more element makes the 18 that is refused.
  Json eighteen = Json::array({"a", 1, "user", 1});
  for (int i = 0; i < 12; ++i) eighteen.push_back(nullptr);
  eighteen.push_back("2025-01-01 00:00:00");
  EXPECT_TRUE(ChatMessageItem::from_json(eighteen));
  eighteen.push_back(1);
  EXPECT_EQ(read_error(eighteen), "invalid length 18, expected fewer elements in array");
  // Elements are decoded in order, so the wrong type at index 1 is reported before the array turns
  // out to be too short.
  EXPECT_EQ(read_error(Json::array({"a", "x"})), "invalid type: string \"x\", expected i64");
  EXPECT_EQ(read_error("item"), "invalid type: string \"item\", expected struct ChatMessageItem");
  EXPECT_EQ(read_error(nullptr), "invalid type: null, expected struct ChatMessageItem");
}

TEST(PromptRecords, VariablesDecodeAndStoreCompactly) {
  // The keys are given in another order than they are written: the output starts with `name`, and
  // the absent optional keys appear as null.
  auto v = chat::PromptVariable::from_json(Json{{"required", true}, {"name", "topic"}});
  ASSERT_TRUE(v);
  EXPECT_EQ(chat::variables_text({*v}), R"([{"name":"topic","description":null,"defaultValue":null,"required":true}])");
  EXPECT_EQ(chat::variables_text({}), "[]");

  struct Case {
    const char* text;
    size_t count;
  };
  // A count of 0 stands for an empty list and for unreadable text alike. One bad entry, a repeated
  // key or text after the closing bracket loses the whole list, not just the entry concerned.
  const Case stored[] = {
      {R"([{"name":"a","required":false},{"name":"b","description":"d","defaultValue":"x","required":true}])", 2},
      {"[]  \n", 0},
      {R"([{"name":"a","required":false}] x)", 0},
      {R"({"name":"a","required":false})", 0},
      {R"([{"name":"a"}])", 0},
      {R"([{"name":"a","name":"b","required":true}])", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(chat::parse_prompt_variables(c.text).size(), c.count);
  }
  auto two = chat::parse_prompt_variables(stored[0].text);
  EXPECT_EQ(two[1].default_value, "x");
  EXPECT_EQ(chat::variables_text(two),
            R"([{"name":"a","description":null,"defaultValue":null,"required":false},)"
            R"({"name":"b","description":"d","defaultValue":"x","required":true}])");
}

TEST(PromptRecords, RequestErrorsNameTheField) {
  struct Case {
    Json request;
    bool update;
    const char* message;
  };
  Json var = {{"name", "a"}, {"required", true}};
  // Errors inside a variable carry no path: "missing field `name`" is about the entry, not the
  // request. A request may also come as an array, which is why two elements give a length error
  // and not a type error.
  const Case cases[] = {
      {{{"title", "t"}, {"content", "c"}, {"variables", Json::array()}}, false, "missing field `deskId`"},
      {{{"deskId", "d"}, {"title", "t"}, {"content", "c"}}, false, "missing field `variables`"},
      {{{"deskId", "d"}, {"title", "t"}, {"content", "c"}, {"variables", Json::object()}}, false,
       "invalid type: map, expected a sequence"},
      {{{"deskId", "d"}, {"title", "t"}, {"content", "c"}, {"variables", Json::array({{{"name", "a"}}})}}, false,
       "missing field `required`"},
      {{{"deskId", "d"}, {"title", "t"}, {"content", "c"}, {"variables", Json::array({{{"required", true}}})}}, false,
       "missing field `name`"},
      {"x", false, "invalid type: string \"x\", expected struct CreatePromptRequest"},
      {{{"id", 1.5}, {"title", "t"}, {"content", "c"}, {"variables", Json::array({var})}}, true,
       "invalid type: floating point `1.5`, expected i64"},
      {Json::array({1, "t"}), true, "invalid length 2, expected struct UpdatePromptRequest with 4 elements"},
      {{{"id", 1}, {"title", "t"}, {"content", "c"}, {"variables", Json::array({"v"})}}, true,
       "invalid type: string \"v\", expected struct PromptVariable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.request));
    std::string got = c.update ? chat::UpdatePromptRequest::from_json(c.request).error()
                               : chat::CreatePromptRequest::from_json(c.request).error();
    EXPECT_EQ(got, c.message);
  }
}
