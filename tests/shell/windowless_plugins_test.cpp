// The headless bridge runs the plugin calls that need no window after the same grant check as a
// window: file access inside the scope, shell open by the open rule, events.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing {
namespace {

TEST(WindowlessPlugins, FileAccessShellOpenAndEventsRunHeadless) {
  TempHome home;
  write_file(home.root() / "note.txt", "hi");
  // The file exists, so the error expected for it below comes from the scope and not from a failed
  // read.
  write_file(home.root() / "deeper" / "secret.txt", "no");
  auto opened = home.root() / "opened.txt";
  auto recorder = home.root() / "record-open.sh";
  // The script appends its first argument as one line, which leaves a record of each address
  // opened.
  write_file(recorder, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(recorder, std::filesystem::perms(0755));
  auto env = home.env();
  // This must be in the map before the bridge starts, since the child receives its environment at
  // spawn.
  env["QUILLORA_OPENER"] = recorder.string();
  BridgeProcess bridge(env);
  using Json = BridgeProcess::Json;
  std::string note = (home.root() / "note.txt").string();
  std::string deeper = (home.root() / "deeper" / "secret.txt").string();

  EXPECT_EQ(bridge.call("plugin:fs|read_text_file", {{"path", note}})["ok"], "hi");
  EXPECT_EQ(bridge.call("plugin:fs|read_file", {{"path", deeper}})["error"], "forbidden path: " + deeper);
  // The path is the one that was readable above. Only the window label differs, so the grant check
  // refuses the call.
  EXPECT_EQ(bridge.call("plugin:fs|read_file", {{"path", note}}, "splashscreen")["error"],
            "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_TRUE(bridge.call("plugin:shell|open", {{"path", "https://example.com/x"}})["ok"].is_null());
  EXPECT_NE(bridge.call("plugin:shell|open", {{"path", "file:///etc/passwd"}})["error"].get<std::string>().find(
                "failed regex validation"),
            std::string::npos);
  EXPECT_TRUE(bridge.call("plugin:event|emit", {{"event", "hello"}, {"payload", {{"a", 1}}}})["ok"].is_null());
  // The event is a line separate from the answer. If it came first, call has already kept it and
  // wait_event finds it there.
  auto ev = bridge.wait_event("hello");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], Json({{"a", 1}}));
  EXPECT_EQ(bridge.close_and_wait(), 0);
  // Exactly one line shows that the refused file address never reached the opener.
  EXPECT_EQ(read_file(opened), "https://example.com/x\n");
}

}  // namespace
}  // namespace quillora::testing
