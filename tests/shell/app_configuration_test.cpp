// The built-in application configuration, the context thread, and plugin calls over the headless bridge.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>

#include "runtime/settings.hpp"
#include "shell/app_configuration.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"

namespace shell = quillora::shell;
using quillora::Json;

namespace {

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

TEST(AppConfiguration, IdentityAndPackage) {
  auto c = shell::application_configuration();
  EXPECT_EQ(c.identity.product_name, "Quillora Tallisen");
  EXPECT_EQ(c.identity.version, "0.7.0");
  EXPECT_EQ(c.identity.identifier, "com.quillora.tallisen");
  EXPECT_FALSE(c.identity.main_binary_name);
  EXPECT_FALSE(c.identity.schema);
  EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  auto p = shell::package_info();
  EXPECT_EQ(p.name, "Quillora Tallisen");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 7u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.authors, "Quillora Team");
  EXPECT_EQ(p.description, "Quillora Tallisen - Enterprise AI Assistant");
  EXPECT_EQ(p.package_name, "quillora-tallisen");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppConfiguration, WindowsAndSecurity) {
  auto c = shell::application_configuration();
  ASSERT_EQ(c.app.windows.size(), 2u);
  const auto& main = c.app.windows[0];
  const auto& splash = c.app.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.url, "splashscreen.html");
  for (const auto* w : {&main, &splash}) {
    EXPECT_EQ(w->title, "Quillora Tallisen");
    EXPECT_EQ(w->width, 1200);
    EXPECT_EQ(w->height, 800);
    EXPECT_TRUE(w->create);
    EXPECT_TRUE(w->decorations && w->focus && w->focusable && w->maximizable && w->minimizable && w->closable &&
                w->shadow && w->drag_drop_enabled);
    EXPECT_FALSE(w->transparent || w->always_on_top || w->always_on_bottom || w->skip_taskbar || w->maximized ||
                 w->fullscreen || w->content_protected || w->incognito || w->zoom_hotkeys_enabled ||
                 w->javascript_disabled || w->use_https_scheme);
    EXPECT_FALSE(w->x || w->y || w->max_width || w->max_height);
  }
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(splash.min_width || splash.min_height);
  EXPECT_TRUE(splash.visible);
  EXPECT_TRUE(splash.center);
  EXPECT_FALSE(splash.resizable);

  const auto& s = c.app.security;
  EXPECT_FALSE(s.csp);
  EXPECT_FALSE(s.dev_csp);
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.asset_protocol_enabled);
  EXPECT_TRUE(s.asset_protocol_scope.empty());
  EXPECT_FALSE(s.isolation);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(c.app.global_script_interface);
  EXPECT_FALSE(c.app.tray_icon);
}

TEST(AppConfiguration, PluginSettings) {
  quillora::testing::TempHome home;
  auto c = shell::application_configuration();
  std::vector<std::string> names;
  for (const auto& [k, v] : c.plugins.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"updater", "deep-link"}));
  const Json& updater = c.plugins["updater"];
  EXPECT_EQ(updater["endpoints"], Json::array({quillora::settings::update_url() + "/mac/latest.json"}));
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_EQ(updater["windows"], (Json{{"installMode", "passive"}}));
  EXPECT_EQ(c.plugins["deep-link"], (Json{{"desktop", {{"schemes", {"quillora"}}}}}));

  const std::string key = updater["pubkey"].get<std::string>();
  EXPECT_EQ(key.size(), 152u);
  const std::string file = base64_decode(key);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string key_line = file.substr(newline + 1);
  ASSERT_FALSE(key_line.empty());
  EXPECT_EQ(key_line.back(), '\n');
  key_line.pop_back();
  const std::string raw = base64_decode(key_line);
  EXPECT_EQ(raw.size(), 42u);       // algorithm "Ed", 8-byte key id, 32-byte key
  EXPECT_TRUE(raw.starts_with("Ed"));
}

TEST(AppConfiguration, UpdateEndpointFollowsTheUpdateServiceSetting) {
  quillora::testing::TempHome home;
  setenv("QUILLORA_UPDATE_URL", "http://127.0.0.1:8123", 1);
  EXPECT_EQ(shell::updater_endpoint(), "http://127.0.0.1:8123/mac/latest.json");
  unsetenv("QUILLORA_UPDATE_URL");
}

TEST(AppConfiguration, DefaultWindowIconHasTransparentCorners) {
  auto icon = shell::default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(0, 16), 255);
}

TEST(SemanticVersion, Parses) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"0.7.0", true},     {"1.2.3-beta.1+build.5", true}, {"10.20.30", true},
                                         {"0.7", false},      {"0.7.0.1", false},             {"01.2.3", false},
                                         {"1.2.3-", false},   {"1.2.3+", false},              {"1.2.3-01", false},
                                         {"a.b.c", false},    {"", false},                    {"1.2.3-rc..1", false}})
    EXPECT_EQ(shell::parse_semantic_version(c.text).has_value(), c.ok) << c.text;
  auto v = shell::parse_semantic_version("1.2.3-beta.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.5");
}

TEST(ApplicationContext, BuildsOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  std::string name;
  pthread_t caller = pthread_self();
  bool other_thread = false;
  auto r = shell::generate_context_on_thread([&]() -> quillora::Result<shell::ApplicationContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    other_thread = !pthread_equal(caller, pthread_self());
    return shell::build_application_context();
  });
  ASSERT_TRUE(r);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "create-context");
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(r->config.identity.product_name, "Quillora Tallisen");
  EXPECT_EQ(r->package.version.minor, 7u);
  EXPECT_EQ(r->default_window_icon.rgba.size(), 4096u);
  ASSERT_NE(r->grants, nullptr);
  EXPECT_EQ(r->grants->allowed.size(), 67u);
  ASSERT_NE(r->window("splashscreen"), nullptr);
  EXPECT_EQ(r->window("splashscreen")->url, "splashscreen.html");
  EXPECT_EQ(r->window("other"), nullptr);
  EXPECT_EQ(r->global_script_interfaces.size(), 8u);
}

TEST(ApplicationContext, FailuresEndWithExitStatus101) {
  auto failed = shell::generate_context_on_thread(
      []() -> quillora::Result<shell::ApplicationContext> { return quillora::fail("invalid semantic version"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().exit_code, 101);
  EXPECT_NE(failed.error().message.find("generated context panicked during creation"), std::string::npos);
  EXPECT_NE(failed.error().message.find("invalid semantic version"), std::string::npos);

  auto threw = shell::generate_context_on_thread(
      []() -> quillora::Result<shell::ApplicationContext> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error().exit_code, 101);
  EXPECT_NE(threw.error().message.find("panicked during creation: boom"), std::string::npos);
}

TEST(AppInfoCommands, AnswerFromTheConfiguration) {
  EXPECT_EQ(shell::app_info_command("plugin:app|version"), Json("0.7.0"));
  EXPECT_EQ(shell::app_info_command("plugin:app|name"), Json("Quillora Tallisen"));
  EXPECT_EQ(shell::app_info_command("plugin:app|identifier"), Json("com.quillora.tallisen"));
  EXPECT_FALSE(shell::app_info_command("plugin:window|title"));
}

TEST(HeadlessBridge, PluginCallsPassTheGrantCheck) {
  quillora::testing::TempHome home;
  quillora::testing::BridgeProcess bridge(home.env());
  EXPECT_EQ(bridge.call("plugin:app|version")["ok"], "0.7.0");
  EXPECT_EQ(bridge.call("plugin:app|name")["ok"], "Quillora Tallisen");
  EXPECT_EQ(bridge.call("plugin:app|version", Json::object(), "splashscreen")["error"],
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(bridge.call("plugin:window|show")["error"], "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(bridge.call("plugin:process|exit")["error"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(bridge.call("plugin:nope|nothing")["error"], "Command plugin:nope|nothing not allowed by ACL");
  EXPECT_EQ(bridge.call("plugin:dialog|open")["error"], "plugin:dialog|open needs a window, and this process has none");
  // The program's own commands are never checked, from either window.
  auto closed = bridge.call("close_splashscreen", Json::object(), "splashscreen");
  EXPECT_TRUE(closed.contains("ok")) << closed.dump();
  EXPECT_EQ(bridge.close_and_wait(), 0);
}
