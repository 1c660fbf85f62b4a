// The grant list of the page's plugin calls, the file-access scope and the shell open rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "shell/capabilities.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace caps = quillora::shell::capabilities;
using quillora::Json;
using quillora::testing::TempHome;
using quillora::testing::write_file;

namespace {

const std::vector<std::string> kAllowedKeys{
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|shell_version",
    "plugin:app|version", "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message",
    "plugin:dialog|open", "plugin:dialog|save", "plugin:event|emit", "plugin:event|emit_to",
    "plugin:event|listen", "plugin:event|unlisten", "plugin:fs|exists", "plugin:fs|fstat", "plugin:fs|lstat",
    "plugin:fs|mkdir", "plugin:fs|open", "plugin:fs|read", "plugin:fs|read_dir", "plugin:fs|read_file",
    "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next",
    "plugin:fs|scope-app-index", "plugin:fs|scope-app-recursive", "plugin:fs|seek", "plugin:fs|stat",
    "plugin:fs|unwatch", "plugin:fs|watch", "plugin:process|restart", "plugin:shell|open",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install", "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size", "plugin:window|available_monitors",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|title"};

const std::map<std::string, size_t> kMultipleEntries{
    {"plugin:dialog|open", 2},          {"plugin:fs|exists", 2},
    {"plugin:fs|read_dir", 2},          {"plugin:fs|read_file", 3},
    {"plugin:fs|read_text_file", 2},    {"plugin:fs|read_text_file_lines", 2},
    {"plugin:fs|read_text_file_lines_next", 2}, {"plugin:updater|check", 2},
    {"plugin:updater|download_and_install", 2}};

const std::string kAcl = " not allowed by ACL";

}  // namespace

TEST(GrantList, ResolvesToTheAllowedTable) {
  const auto& g = caps::grant_list();
  std::vector<std::string> keys;
  size_t entries = 0;
  for (const auto& [key, list] : g.allowed) {
    keys.push_back(key);
    entries += list.size();
    auto multiple = kMultipleEntries.find(key);
    EXPECT_EQ(list.size(), multiple == kMultipleEntries.end() ? 1u : multiple->second) << key;
    for (const auto& e : list) {
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(e.webviews.empty()) << key;
      EXPECT_EQ(e.context, caps::ExecutionContext::Local) << key;
      EXPECT_FALSE(e.scope_id) << key;
    }
  }
  EXPECT_EQ(keys, kAllowedKeys);
  EXPECT_EQ(keys.size(), 67u);
  EXPECT_EQ(entries, 77u);
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.command_scopes.empty());
  EXPECT_FALSE(g.own_commands_checked);
}

TEST(GrantList, GlobalFileScopeHoldsTheFortyValuesInOrder) {
  const auto& g = caps::grant_list();
  ASSERT_EQ(g.global_scopes.size(), 1u);
  const auto& fs_scope = g.global_scopes.at("fs");
  std::vector<std::string> expected;
  for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG", "$APPCACHE", "$APPCONFIG",
                        "$APPDATA", "$APPLOCALDATA", "$APPLOG", "$DESKTOP", "$DOCUMENT", "$DOWNLOAD", "$HOME",
                        "$PICTURE", "$PUBLIC", "$RESOURCE", "$RUNTIME", "$TEMP", "$VIDEO"}) {
    expected.push_back(v);
    expected.push_back(std::string(v) + "/*");
  }
  ASSERT_EQ(fs_scope.allow.size(), 40u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fs_scope.allow[i], (Json{{"path", expected[i]}})) << i;
  EXPECT_TRUE(fs_scope.deny.empty());
}

TEST(GrantList, UnknownPermissionsDoNotResolve) {
  EXPECT_FALSE(caps::resolve_capability({"main"}, {"fs:allow-everything"}));
  EXPECT_FALSE(caps::resolve_capability({"main"}, {"nosuchplugin:default"}));
  EXPECT_FALSE(caps::resolve_capability({"main"}, {"default"}));
  auto denied = caps::resolve_capability({"main"}, {"process:deny-exit"});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->denied.count("plugin:process|exit"), 1u);
}

TEST(CheckPluginCommand, GrantsOnlyTheMainWindow) {
  struct Case {
    std::string window, key;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"main", "plugin:app|version", true},
      {"splashscreen", "plugin:app|version", false},
      {"main", "plugin:window|show", false},
      {"main", "plugin:window|set_focus", false},
      {"main", "plugin:process|exit", false},
      {"main", "plugin:process|restart", true},
      {"main", "plugin:fs|read_file", true},
      {"main", "plugin:fs|write_file", false},
      {"main", "plugin:fs|remove", false},
      {"main", "plugin:shell|execute", false},
      {"main", "plugin:opener|open_url", false},
      {"main", "plugin:deep-link|get_current", false},
      {"main", "plugin:path|resolve_directory", false},
      {"main", "plugin:no-such-plugin|anything", false},
      {"main", "plugin:", false},
      {"Main", "plugin:app|version", false},
      {"main2", "plugin:app|version", false},
      {"", "plugin:app|version", false},
      {"main", "close_splashscreen", true},
      {"splashscreen", "close_splashscreen", true},
      {"splashscreen", "get_desks", true},
      {"splashscreen", "no_such_own_command", true},
  };
  for (const auto& c : cases) {
    auto st = caps::check_plugin_command(c.window, c.key);
    EXPECT_EQ(st.has_value(), c.allowed) << c.window << " " << c.key;
    if (!st) {
      EXPECT_EQ(st.error(), "Command " + c.key + kAcl);
    }
  }
}

TEST(CheckPluginCommand, SplashWindowAndRemotePagesGetNothing) {
  for (const auto& key : kAllowedKeys) {
    EXPECT_TRUE(caps::check_plugin_command("main", key)) << key;
    EXPECT_EQ(caps::check_plugin_command("splashscreen", key).error(), "Command " + key + kAcl);
    EXPECT_FALSE(caps::check_plugin_command("main", key, caps::ExecutionContext::Remote)) << key;
  }
}

TEST(GlobMatch, WildcardsStayInsideOneComponent) {
  struct Case {
    std::string pattern, text;
    bool dot, match;
  };
  const std::vector<Case> cases{
      {"main", "main", false, true},     {"main", "main2", false, false},   {"main", "mai", false, false},
      {"m*", "main", false, true},       {"*", "a/b", false, false},        {"*", "", false, true},
      {"a/*", "a/b", false, true},       {"a/*", "a/b/c", false, false},    {"a/**", "a/b/c", false, true},
      {"?", "a", false, true},           {"?", "/", false, false},          {"*", ".hidden", true, false},
      {"*", ".hidden", false, true},     {".*", ".hidden", true, true},     {"**", "a/.git/x", true, false},
      {"**", "a/b.c/x", true, true},     {"*.txt", "notes.txt", true, true}, {"*.txt", "notes.md", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caps::glob_match(c.pattern, c.text, c.dot), c.match) << c.pattern << " ~ " << c.text;
}

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    saved_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    tmp_ = home_.root() / "tmp";
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    docs_ = home_.root() / "Documents";
    outside_ = home_.root() / "elsewhere" / "deep";
    write_file(docs_ / "report.pdf", "%PDF");
    write_file(docs_ / "sub" / "nested.pdf", "%PDF");
    write_file(outside_ / "secret.txt", "secret");
    write_file(home_.root() / ".netrc", "machine x");
    write_file(home_.data_dir() / "quillora-tallisen.db", "db");
    write_file(home_.data_dir() / "logs" / "app.log", "log");
  }
  void TearDown() override {
    if (saved_tmpdir_) setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  caps::FileScope fresh_scope() { return caps::FileScope(caps::grant_list().global_scopes.at("fs")); }

  TempHome home_;
  std::optional<std::string> saved_tmpdir_;
  fs::path tmp_, docs_, outside_;
};

TEST_F(FileScopeTest, AllowsTheFoldersAndTheirDirectEntriesOnly) {
  auto scope = fresh_scope();
  struct Case {
    fs::path path;
    bool allowed;
  };
  const std::vector<Case> cases{
      {docs_ / "report.pdf", true},
      {docs_, true},
      {docs_ / "sub", true},
      {docs_ / "sub" / "nested.pdf", false},
      {docs_ / "not-yet-there.pdf", true},
      {docs_ / "sub" / ".." / "report.pdf", true},
      {docs_ / ".." / "elsewhere" / "deep" / "secret.txt", false},
      {outside_ / "secret.txt", false},
      {home_.root() / "notes.txt", true},
      {home_.root() / ".netrc", false},
      {home_.data_dir() / "quillora-tallisen.db", true},
      {home_.data_dir() / "logs" / "app.log", true},
      {home_.root() / ".config" / "com.quillora.tallisen" / "settings.json", true},
      {home_.root() / ".cache" / "com.quillora.tallisen" / "x", true},
      {home_.root() / "run" / "socket", true},
      {tmp_ / "upload.png", true},
      {tmp_ / "a" / "upload.png", false},
      {"/etc/passwd", false},
      {"/", false},
      {"relative/report.pdf", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = scope.check_path(c.path);
    EXPECT_EQ(st.has_value(), c.allowed) << c.path;
    if (!st) {
      EXPECT_EQ(st.error(), "forbidden path: " + c.path.string());
    }
  }
}

TEST_F(FileScopeTest, LinksAreFollowedBeforeMatching) {
  auto scope = fresh_scope();
  fs::create_symlink(outside_ / "secret.txt", docs_ / "innocent.txt");
  fs::create_directory_symlink(outside_, docs_ / "shortcut");
  fs::create_directory_symlink(docs_ / "sub", home_.root() / "Desktop");
  EXPECT_EQ(scope.check_path(docs_ / "innocent.txt").error(), "forbidden path: " + (docs_ / "innocent.txt").string());
  EXPECT_FALSE(scope.check_path(docs_ / "shortcut" / "secret.txt"));
  // A user folder that is itself a link is the folder it points to.
  EXPECT_TRUE(scope.check_path(home_.root() / "Desktop" / "nested.pdf"));
}

TEST_F(FileScopeTest, FollowsTheXdgUserDirs) {
  write_file(home_.root() / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_DOWNLOAD_DIR=\"" +
                 (home_.root() / "dl").string() + "\"\n");
  auto scope = fresh_scope();
  EXPECT_TRUE(scope.check_path(home_.root() / "Papers" / "a.pdf"));
  EXPECT_TRUE(scope.check_path(home_.root() / "dl" / "a.pdf"));
  EXPECT_FALSE(scope.check_path(docs_ / "sub" / "nested.pdf"));
}

TEST_F(FileScopeTest, PickedPathsAreAllowedForThisRunOnly) {
  auto scope = fresh_scope();
  const fs::path secret = outside_ / "secret.txt";
  const fs::path nested = docs_ / "sub" / "nested.pdf";
  EXPECT_FALSE(scope.check_path(secret));
  scope.allow_path(secret);
  scope.allow_path(nested);
  EXPECT_TRUE(scope.check_path(secret));
  EXPECT_TRUE(scope.check_path(docs_ / "sub" / ".." / "sub" / "nested.pdf"));
  EXPECT_FALSE(scope.check_path(outside_ / "other.txt"));

  scope.allow_directory(home_.root() / "elsewhere", false);
  EXPECT_TRUE(scope.check_path(home_.root() / "elsewhere" / "list.txt"));
  EXPECT_FALSE(scope.check_path(outside_ / "other.txt"));
  scope.allow_directory(home_.root() / "elsewhere", true);
  EXPECT_TRUE(scope.check_path(outside_ / "other.txt"));

  // A new start knows only the static scope.
  auto after_restart = fresh_scope();
  EXPECT_FALSE(after_restart.check_path(secret));
  EXPECT_FALSE(after_restart.check_path(nested));
}

// A pick is kept as it resolved when picked: replacing the picked file (or a link on the way to
// it) by a link later grants nothing new.
TEST_F(FileScopeTest, APickReplacedByALinkGrantsNothingNew) {
  auto scope = fresh_scope();
  const fs::path picked = home_.root() / "elsewhere" / "pick.txt";
  write_file(picked, "mine");
  fs::create_directory_symlink(home_.root() / "elsewhere", home_.root() / "via");
  scope.allow_path(home_.root() / "via" / "pick.txt");
  scope.allow_directory(home_.root() / "elsewhere" / "box", true);
  EXPECT_TRUE(scope.check_path(picked));

  fs::remove(picked);
  fs::create_symlink(outside_ / "secret.txt", picked);
  EXPECT_FALSE(scope.check_path(picked));
  EXPECT_FALSE(scope.check_path(home_.root() / "via" / "pick.txt"));
  // The link on the way now leads elsewhere: the pick still names the old place only.
  fs::remove(home_.root() / "via");
  fs::create_directory_symlink(outside_, home_.root() / "via");
  EXPECT_FALSE(scope.check_path(home_.root() / "via" / "secret.txt"));
  // A picked folder that becomes a link does not take its target along.
  fs::create_directory_symlink(outside_, home_.root() / "elsewhere" / "box");
  EXPECT_FALSE(scope.check_path(home_.root() / "elsewhere" / "box" / "secret.txt"));
  EXPECT_TRUE(scope.is_allowed_location(home_.root() / "elsewhere" / "box" / "new.txt"));
}

// A FIFO in place of user-dirs.dirs is not read (nothing blocks); the usual folders apply.
TEST_F(FileScopeTest, AUserDirsFileThatIsAFifoIsPassedOver) {
  fs::create_directories(home_.root() / ".config");
  ASSERT_EQ(::mkfifo((home_.root() / ".config" / "user-dirs.dirs").c_str(), 0600), 0);
  auto scope = fresh_scope();
  EXPECT_TRUE(scope.check_path(docs_ / "report.pdf"));
}

TEST_F(FileScopeTest, RuntimeFolderIsMissingWithoutXdgRuntimeDir) {
  unsetenv("XDG_RUNTIME_DIR");
  auto scope = fresh_scope();
  EXPECT_FALSE(caps::resolve_base_variable("$RUNTIME"));
  EXPECT_FALSE(scope.check_path(home_.root() / "run" / "socket"));
  EXPECT_TRUE(scope.check_path(docs_ / "report.pdf"));
}

TEST(FsOpenOptions, OnlyReadOnlyOpensPass) {
  struct Case {
    Json options;
    bool ok;
  };
  const std::vector<Case> cases{
      {nullptr, true},
      {Json::object(), true},
      {Json{{"read", true}}, true},
      {Json{{"read", true}, {"write", false}, {"append", false}}, true},
      {Json{{"write", true}}, false},
      {Json{{"read", true}, {"append", true}}, false},
      {Json{{"truncate", true}}, false},
      {Json{{"create", true}}, false},
      {Json{{"createNew", true}}, false},
      {Json("write"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(caps::check_fs_open_options(c.options).has_value(), c.ok) << c.options.dump();
}

TEST(ShellOpen, FollowsTheOpenPattern) {
  const std::string refused =
      R"(Scoped command argument at position 0 was found, but failed regex validation ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases{
      {"https://example.com/docs", true}, {"http://example.com", true},  {"mailto:someone@example.com", true},
      {"tel:0123456789", true},           {"https://a", false},          {"file:///etc/passwd", false},
      {"mailto:@example.com", false},     {"tel:+49", false},            {"javascript:alert(1)", false},
      {"ftp://example.com", false},       {"HTTPS://example.com", false}, {"", false},
      {" https://example.com", false},    {"/home/user/file.pdf", false},
  };
  for (const auto& c : cases) {
    auto st = caps::check_shell_open(c.path);
    EXPECT_EQ(st.has_value(), c.ok) << c.path;
    if (!st) {
      EXPECT_EQ(st.error(), refused);
    }
  }
}
