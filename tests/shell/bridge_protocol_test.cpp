// The page bridge's messages, scripts and origin rules.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "shell/bridge_protocol.hpp"
#include "shell/url.hpp"
#include "support/temp_home.hpp"

namespace quillora::shell {
namespace {

TEST(PageMessage, ReadsCallsAndRefusesMalformedOnes) {
  auto ok = bridge::parse_page_message(R"({"id":7,"cmd":"get_desks","args":{"a":1}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->cmd, "get_desks");
  EXPECT_EQ(ok->args, Json({{"a", 1}}));
  auto no_args = bridge::parse_page_message(R"({"id":1,"cmd":"x"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());
  for (const char* bad : {"", "[]", R"({"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"id":1})", R"({"id":1,"cmd":""})",
                          R"({"id":1,"cmd":5})"}) {
    EXPECT_FALSE(bridge::parse_page_message(bad)) << bad;
  }
}

TEST(PageMessage, AnswersAndEventsAreJsonTextThatParsesBackToTheValue) {
  struct Case {
    Result<Json> answer;
    const char* text;
  } cases[] = {
      {Json({{"a", "b"}}), R"({"id":3,"ok":true,"value":{"a":"b"}})"},
      {Json(nullptr), R"({"id":3,"ok":true,"value":null})"},
      {fail("x\");alert(1);//"), R"({"id":3,"ok":false,"value":"x\");alert(1);//"})"},
  };
  for (const auto& c : cases) {
    std::string text = bridge::answer_message(3, c.answer);
    EXPECT_EQ(text, c.text);
    auto back = parse_json(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ((*back)["ok"], c.answer.has_value());
  }
  EXPECT_EQ(bridge::event_message("deep-link-login", nullptr), R"({"event":"deep-link-login","payload":null})");
  // Invalid UTF-8 in a payload is replaced, and the message stays one JSON value.
  std::string bad = bridge::event_message("e", Json(std::string("\xff\xfe")));
  EXPECT_TRUE(is_valid_utf8(bad));
  EXPECT_TRUE(parse_json(bad));
}

// The web process runs the page's own bridge module as it was built, whole, with
// nothing after it that could be taken for more script.
TEST(PageScript, IsTheBuiltBridgeModule) {
  const std::string built =
      quillora::testing::read_file(std::filesystem::path(QT_FRONTEND_DIST).parent_path() / "dist-bridge" / "page_bridge.js");
  ASSERT_FALSE(built.empty());
  const std::string script = bridge::page_script();
  EXPECT_EQ(script, built);
  EXPECT_EQ(std::strlen(script.c_str()), script.size());
}

TEST(Origin, OnlyOurOwnSchemeAndHostAreOurs) {
  struct Case {
    const char* uri;
    bool own;
    bridge::Navigation nav;
  } cases[] = {
      {"quillora-app://localhost/index.html", true, bridge::Navigation::Allow},
      {"quillora-app://localhost/", true, bridge::Navigation::Allow},
      {"QUILLORA-APP://localhost/x", true, bridge::Navigation::Allow},
      {"quillora-app://evil.example/index.html", false, bridge::Navigation::Refuse},
      {"quillora-app://user@localhost/", false, bridge::Navigation::Refuse},
      {"quillora-app://localhost:8080/", false, bridge::Navigation::Refuse},
      {"about:blank", false, bridge::Navigation::Allow},
      {"https://example.com/", false, bridge::Navigation::OpenExternally},
      {"http://example.com/", false, bridge::Navigation::OpenExternally},
      {"mailto:someone@example.com", false, bridge::Navigation::OpenExternally},
      {"tel:123", false, bridge::Navigation::OpenExternally},
      {"file:///etc/passwd", false, bridge::Navigation::Refuse},
      {"javascript:alert(1)", false, bridge::Navigation::Refuse},
      {"quillora://login", false, bridge::Navigation::Refuse},
      {"not a url", false, bridge::Navigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::is_own_origin(c.uri), c.own) << c.uri;
    EXPECT_EQ(bridge::decide_navigation(c.uri), c.nav) << c.uri;
  }
}

TEST(Url, SplitsAddressesAndRedactsSecrets) {
  auto u = parse_url("QUILLORA://User:Pw@Login:77/p/a?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "quillora");
  EXPECT_EQ(u->user_info, "User:Pw");
  EXPECT_EQ(u->host, "Login");  // a custom scheme keeps the host as written
  EXPECT_EQ(u->port, "77");
  EXPECT_EQ(u->path, "/p/a");
  EXPECT_EQ(u->query, std::optional<std::string>("q=1"));
  EXPECT_EQ(u->fragment, std::optional<std::string>("f"));
  EXPECT_EQ(parse_url("HTTPS://Example.COM/")->host, "example.com");
  EXPECT_FALSE(parse_url("://x"));
  EXPECT_FALSE(parse_url("1abc://x"));
  // Whatever the shape, only scheme, host and path are left.
  const std::vector<std::pair<std::string, std::string>> redacted{
      {"quillora://u:p@auth-success/cb?code=1#t", "quillora://auth-success/cb"},
      {"quillora://user:SECRET?x@login", "quillora://user"},
      {"quillora://login:SECRET/p", "quillora://login/p"},
      {"https://127.0.0.1:8080/a?k=v", "https://127.0.0.1/a"},
      {"quillora://[::1]:SECRET/x", "quillora://[::1]/x"},
      {"junk", "<not a URL>"},
  };
  for (const auto& [in, out] : redacted) EXPECT_EQ(redact_url(in), out) << in;
}

}  // namespace
}  // namespace quillora::shell
