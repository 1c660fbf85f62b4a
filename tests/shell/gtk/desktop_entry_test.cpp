// The build's .desktop file makes the program the user's quillora:// handler.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/process.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing {
namespace {

// Checks the built desktop entry's text first, then runs the install script on it and asks
// xdg-mime who handles the link scheme. The text read at the start is also the yardstick for the
// installed copy, so the script must leave it unchanged.
TEST(DesktopEntry, InstallsForTheUserAsTheLinkHandler) {
  // Created before the script runs, since the script is given only the entry's path and no target
  // folder.
  TempHome home;
  const std::string entry = (std::filesystem::path(QT_BINARY_DIR) / "quillora-tallisen.desktop").string();
  std::string text = read_file(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/quillora;"), std::string::npos) << text;
  const std::string exec = "Exec=" + std::filesystem::path(QT_EXECUTABLE).string() + " %u";
  EXPECT_NE(text.find(exec), std::string::npos) << text;
  const std::string script = (std::filesystem::path(QT_SOURCE_DIR) / "scripts" / "install-desktop-entry.sh").string();
  auto r = process::run_capture({"/bin/bash", script, entry});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  EXPECT_EQ(read_file(home.root() / ".local" / "share" / "applications" / "quillora-tallisen.desktop"), text);
  auto q = process::run_capture({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/quillora"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->out, "quillora-tallisen.desktop\n");
}

}  // namespace
}  // namespace quillora::testing
