// A second launch and the program's own links: which links act, what the page hears, which
// window operations run, and what the log shows (never a link's query, fragment or user info).
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/deep_link.hpp"

namespace quillora::shell {
namespace {

struct FakeWindows : WindowHost {
  std::vector<std::string> labels{"main", "splashscreen"};
  std::vector<std::string> ops;
  bool fail_show = false;
  bool exists(std::string_view l) override { return std::find(labels.begin(), labels.end(), l) != labels.end(); }
  Status show(std::string_view l) override {
    ops.push_back("show " + std::string(l));
    if (fail_show) return fail("cannot show");
    return {};
  }
  Status close(std::string_view l) override {
    ops.push_back("close " + std::string(l));
    return {};
  }
  Status focus(std::string_view l) override {
    ops.push_back("focus " + std::string(l));
    return {};
  }
  Status unminimize(std::string_view l) override {
    ops.push_back("unminimize " + std::string(l));
    return {};
  }
};

struct Events : EventSink {
  std::vector<std::pair<std::string, Json>> seen;
  void emit(std::string_view name, const Json& payload) override { seen.emplace_back(std::string(name), payload); }
};

class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure("", "never");
    log::set_sink_for_tests([](std::string_view line, void* u) { static_cast<DeepLinkTest*>(u)->lines.emplace_back(line); },
                            this, false);
    app = std::make_shared<AppContext>(Runtime::global(), events, windows);
  }
  void TearDown() override { log::set_sink_for_tests(nullptr, nullptr, false); }
  std::string log_text() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto at = l.find("quillora_tallisen] ");
      out.push_back(at == std::string::npos ? l : l.substr(at + 19));
      while (!out.back().empty() && (out.back().back() == '\n')) out.back().pop_back();
    }
    return out;
  }
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  AppHandle app;
  std::vector<std::string> lines;
};

const std::vector<std::string> kFront = {"show main", "unminimize main", "focus main"};

TEST_F(DeepLinkTest, HostsAreComparedExactlyAndSchemesWithoutCase) {
  struct Case {
    const char* url;
    const char* event;  // nullptr: no event
  } cases[] = {
      {"quillora://login", "deep-link-login"},
      {"QUILLORA://login", "deep-link-login"},
      {"quillora://LOGIN", nullptr},
      {"quillora://auth-success?state=x", "deep-link-auth-success"},
      {"quillora://other", nullptr},
      {"quillora:login", nullptr},
      {"quillora:///login", nullptr},
      {"https://login", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    events->seen.clear();
    windows->ops.clear();
    handle_deep_link(*app, dump_json(Json::array({c.url})));
    if (c.event) {
      ASSERT_EQ(events->seen.size(), 1u);
      EXPECT_EQ(events->seen[0].first, c.event);
      EXPECT_TRUE(events->seen[0].second.is_null());
      EXPECT_EQ(windows->ops, kFront);
    } else {
      EXPECT_TRUE(events->seen.empty());
      EXPECT_TRUE(windows->ops.empty());
    }
  }
}

TEST_F(DeepLinkTest, LinksAreHandledInOrderAndLoggedWithoutTheirSecrets) {
  handle_deep_link(*app, R"(["quillora://auth-success?code=abc#frag","quillora://user:pw@login?state=s3cret",)"
                         R"("quillora://user:TOKEN9?x@login"])");
  ASSERT_EQ(events->seen.size(), 2u);
  EXPECT_EQ(events->seen[0].first, "deep-link-auth-success");
  EXPECT_EQ(events->seen[1].first, "deep-link-login");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"(🔗 Deep link received: ["quillora://auth-success","quillora://login","quillora://user"])",
                            "✅ Auth success deep link detected", "🎯 Enhanced window focus completed",
                            "🔑 Login deep link detected", "🎯 Window focused for login"}));
  for (const char* secret : {"abc", "frag", "s3cret", "pw", "TOKEN9"}) EXPECT_EQ(log_text().find(secret), std::string::npos) << secret;
}

TEST_F(DeepLinkTest, PayloadThatIsNotAListOfUrlsIsIgnoredSilently) {
  for (const char* payload : {"not json", R"({"url":"quillora://login"})", R"([1,2])", ""}) {
    handle_deep_link(*app, payload);
  }
  EXPECT_TRUE(lines.empty()) << log_text();
  EXPECT_TRUE(events->seen.empty());
}

TEST_F(DeepLinkTest, WithoutMainWindowTheEventsAreStillSentButNothingIsFocused) {
  windows->labels = {"splashscreen"};
  handle_deep_link(*app, R"(["quillora://login"])");
  ASSERT_EQ(events->seen.size(), 1u);
  EXPECT_TRUE(windows->ops.empty());
  EXPECT_EQ(messages().size(), 2u);  // received, detected; no focus line
}

TEST_F(DeepLinkTest, SecondLaunchWithoutArgumentsOnlyBringsMainToTheFront) {
  on_second_instance(*app, {"/usr/bin/quillora-tallisen"}, "/tmp");
  EXPECT_TRUE(events->seen.empty());
  EXPECT_EQ(windows->ops, kFront);
  EXPECT_EQ(messages(), (std::vector<std::string>{"🔄 Single instance activated - bringing window to front",
                                                  "🎯 Focused main window from single instance handler"}));
}

TEST_F(DeepLinkTest, SecondLaunchWithLoginLinkRaisesTheLinkEventAndFocusesTwice) {
  windows->fail_show = true;  // failures of the window steps are ignored
  on_second_instance(*app, {"quillora-tallisen", "--flag", "quillora://login"}, "/tmp");
  ASSERT_EQ(events->seen.size(), 2u);
  EXPECT_EQ(events->seen[0].first, "deep-link://new-url");
  EXPECT_EQ(events->seen[0].second, Json::array({"quillora://login"}));
  EXPECT_EQ(events->seen[1].first, "deep-link-login");
  std::vector<std::string> twice = kFront;
  twice.insert(twice.end(), kFront.begin(), kFront.end());
  EXPECT_EQ(windows->ops, twice);
}

TEST(DeepLinkArguments, OnlyLinksOfTheProgramSchemeAreTaken) {
  EXPECT_EQ(extract_deep_links({"prog", "quillora://a", "https://b", "--x", "Quillora://c", "quillorax://d"}),
            (std::vector<std::string>{"quillora://a", "Quillora://c"}));
}

}  // namespace
}  // namespace quillora::shell
