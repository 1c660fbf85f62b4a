#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "runtime/json_members.hpp"

using namespace quillora;

TEST(JsonRepeatedMembers, AreFoundWithTheirObjects) {
  struct Case {
    std::string text;
    std::vector<RepeatedMember> repeats;
  };
  std::vector<Case> cases = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {{"", "a"}}},
      {R"({"args":{"config":{"name":"x","env":{},"name":"y"}}})", {{"/args/config", "name"}}},
      {R"({"l":[{"k":1},{"k":2,"k":3}],"m":[[1,{"z":0,"z":1}]]})", {{"/l/1", "k"}, {"/m/0/1", "z"}}},
      {R"({"a/b":{"~":1,"~":2}})", {{"/a~1b", "~"}}},
      {R"([1,2,{"x":{},"x":[]}])", {{"/2", "x"}}},
  };
  for (const auto& k : cases) {
    std::vector<RepeatedMember> repeats;
    auto parsed = parse_json_noting_repeats(k.text, {}, repeats);
    ASSERT_TRUE(parsed) << k.text;
    EXPECT_EQ(repeats, k.repeats) << k.text;
    EXPECT_EQ(*parsed, *parse_json(k.text)) << k.text;  // the same value as every other reader gives
  }
  std::vector<RepeatedMember> none;
  EXPECT_EQ(parse_json_noting_repeats("[1,", {}, none).error(), parse_json("[1,").error());
  EXPECT_EQ(repeats_within({{"/args/config", "name"}, {"/args", "x"}, {"/argsy", "y"}, {"", "id"}}, "/args"),
            (std::vector<RepeatedMember>{{"/config", "name"}, {"", "x"}}));

  // A command sees the repeats inside one argument.
  commands::Call call;
  call.command = "c";
  call.repeated_members = {{"/config/env", "K"}, {"/config", "name"}};
  commands::Invocation inv(call);
  EXPECT_EQ(inv.repeated_member("config"), "name");
  EXPECT_EQ(inv.repeated_member("other"), std::nullopt);
}
