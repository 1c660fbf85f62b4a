// The plugin handler of the headless bridge: grant check first, then the plugin code.
#include <gtest/gtest.h>

#include "shell/plugin_bridge.hpp"

namespace shell = quillora::shell;
using quillora::Json;
using quillora::commands::Answer;
using quillora::commands::Call;

namespace {

struct Outcome {
  bool handled = false;
  std::optional<quillora::Result<Json>> answer;
};

Outcome run(const quillora::headless::PluginHandler& handler, std::string command, std::string window = "main") {
  Outcome out;
  Call call;
  call.command = std::move(command);
  call.window = std::move(window);
  call.respond = [&out](Answer a) { out.answer = std::move(a).json(); };
  out.handled = handler(call);
  return out;
}

}  // namespace

TEST(HeadlessPluginHandler, RunsOnlyGrantedCalls) {
  std::vector<std::string> ran;
  auto handler = shell::make_headless_plugin_handler([&](Call& call) {
    if (call.command != "plugin:event|listen" && call.command != "plugin:window|show") return false;
    ran.push_back(call.command);
    auto respond = std::move(call.respond);
    respond(Json(7));
    return true;
  });

  auto listen = run(handler, "plugin:event|listen");
  EXPECT_TRUE(listen.handled);
  EXPECT_EQ(listen.answer->value(), Json(7));

  // Refused keys never reach the plugin code, even when it would handle them.
  auto show = run(handler, "plugin:window|show");
  EXPECT_EQ(show.answer->error(), "Command plugin:window|show not allowed by ACL");
  auto splash = run(handler, "plugin:event|listen", "splashscreen");
  EXPECT_EQ(splash.answer->error(), "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(ran, std::vector<std::string>{"plugin:event|listen"});

  // Granted keys without plugin code: app information answers, the rest needs a window.
  EXPECT_EQ(run(handler, "plugin:app|version").answer->value(), Json("0.7.0"));
  EXPECT_EQ(run(handler, "plugin:updater|check").answer->error(), shell::no_window_error("plugin:updater|check"));

  // The program's own commands are left to the bridge.
  auto own = run(handler, "get_desks");
  EXPECT_FALSE(own.handled);
  EXPECT_FALSE(own.answer);
}
