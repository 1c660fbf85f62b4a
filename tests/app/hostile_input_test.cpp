// The headless bridge under hostile input: every bad line gets an error answer and the bridge keeps
// serving; bad files in the data folder end in errors, never in a crash or a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/json.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"

using quillora::testing::BridgeProcess;
using quillora::testing::TempHome;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// The bridge still answers an ordinary command.
void expect_serving(BridgeProcess& bridge) {
  auto env = bridge.call("get_environment");
  EXPECT_EQ(env["ok"]["environment"], "dev") << env.dump();
}

}  // namespace

TEST(HostileInput, DeepNestingIsRefusedWithAnAnswer) {
  TempHome home;
  BridgeProcess bridge(home.env());
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"60,000 arrays as the whole line", nested_arrays(60000)},
      {"100,000 objects as the whole line", nested_objects(100000)},
      {"60,000 arrays in the arguments",
       R"({"id":"deep","cmd":"get_desks","args":{"x":)" + nested_arrays(60000) + "}}"},
      {"unclosed brackets", std::string(200000, '[')},
  };
  for (const auto& c : cases) {
    bridge.send_raw(c.line);
    auto a = bridge.read_line();
    ASSERT_TRUE(a) << c.what << "\n" << bridge.stderr_text();
    ASSERT_TRUE(a->contains("error")) << c.what;
    EXPECT_NE(a->at("error").get<std::string>().find("nested too deeply"), std::string::npos)
        << c.what << ": " << a->at("error");
    expect_serving(bridge);
  }
  // Brackets inside strings are text, and moderate nesting is accepted.
  bridge.send_raw(R"({"id":"text","cmd":"no_such","args":{"s":")" + std::string(100000, '[') + R"("}})");
  auto text = bridge.wait_answer("text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->at("error"), "command no_such not found");
  bridge.send_raw(R"({"id":"ok","cmd":"get_desks","args":{"x":)" + nested_arrays(300) + "}}");
  auto ok = bridge.wait_answer("ok");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->contains("ok")) << ok->dump();
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

TEST(HostileInput, OverlongLinesAreRefusedAndLongFieldsAnsweredWhole) {
  TempHome home;
  BridgeProcess bridge(home.env());
  // Longer than one request may be: refused without being parsed or kept.
  bridge.send_raw(std::string(quillora::max_request_line_bytes + 1024, '['));
  auto refused = bridge.read_line();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->at("id").is_null());
  EXPECT_NE(refused->at("error").get<std::string>().find("longer than the limit"), std::string::npos);
  expect_serving(bridge);

  // A long id and a long command name within the limit come back whole.
  std::string id(4 << 20, 'i');
  std::string cmd(4 << 20, 'c');
  bridge.send(Json{{"id", id}, {"cmd", cmd}});
  auto a = bridge.wait_answer(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("error").get<std::string>().size(), cmd.size() + std::string("command  not found").size());
  expect_serving(bridge);
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

TEST(HostileInput, AGoneLogReaderEndsNothing) {
  TempHome home;
  BridgeProcess bridge(home.env(), "", /*stderr_reader_gone=*/true);
  expect_serving(bridge);
  auto desks = bridge.call("get_desks");  // logs a line of its own
  EXPECT_TRUE(desks.contains("ok")) << desks.dump();
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

TEST(HostileInput, ASymbolicLinkLoopAsDatabaseEndsStartUpWithItsMessage) {
  TempHome home;
  fs::create_directories(home.data_dir());
  fs::create_symlink(home.db_path().filename(), home.db_path());  // points at itself
  BridgeProcess bridge(home.env());
  EXPECT_EQ(bridge.close_and_wait(), 1);
  std::string err = bridge.stderr_text();
  EXPECT_NE(err.find("set-up failed"), std::string::npos) << err;
}

TEST(HostileInput, AMachineIdentityThatIsNoRegularFileFailsVaultCommands) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  } cases[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    TempHome home;
    fs::create_directories(home.data_dir());
    c.make(home.data_dir() / "machine.id");
    BridgeProcess bridge(home.env());
    auto stored = bridge.call("vault_store_credential", {{"value", "v"}, {"provider", "openai"}, {"displayName", "O"}});
    ASSERT_TRUE(stored.contains("error")) << c.what << ": " << stored.dump();
    EXPECT_NE(stored["error"].get<std::string>().find("not a regular file"), std::string::npos)
        << c.what << ": " << stored["error"];
    expect_serving(bridge);
    EXPECT_EQ(bridge.close_and_wait(), 0) << c.what;
  }
}

// /proc/self/pagemap reports size 0 and never ends: previewing or attaching it is refused at
// once, as any file that is not regular is, and the program keeps serving.
TEST(HostileInput, AnEndlessFileIsNeitherPreviewedNorAttached) {
  TempHome home;
  BridgeProcess bridge(home.env());
  const std::pair<const char*, const char*> cases[] = {
      {"read_file_content", "Path is not a file: /proc/self/pagemap"},
      {"add_or_get_resource", "Path is not a regular file: /proc/self/pagemap"},
  };
  for (const auto& [cmd, error] : cases) {
    auto a = bridge.call(cmd, {{"filePath", "/proc/self/pagemap"}});
    ASSERT_TRUE(a.contains("error")) << cmd << ": " << a.dump().substr(0, 200);
    EXPECT_EQ(a["error"], error) << cmd;
  }
  expect_serving(bridge);
  EXPECT_EQ(bridge.close_and_wait(), 0);
}
