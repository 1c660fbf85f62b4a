/*
 * Checks the two commands behind a file preview: read_file_content, which returns a file's text,
 * and open_file_external, which passes a path to another program. The reading tests run tables of
 * paths through the command, first for file kinds and encodings, then under a rule that limits
 * which folders may be read. The opening tests replace the real opener with a small script named
 * in the environment; it records its arguments in a file that the test waits for, compares and
 * deletes before the next call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "files/page_access.hpp"
#include "support/page_read_rule.hpp"
#include "support/scoped_cwd.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using quillora::testing::read_file;
using quillora::testing::ScopedCwd;
using quillora::testing::TestApp;
using quillora::testing::write_file;
namespace fs = std::filesystem;

TEST(FilePreview, ReadFileContent) {
  TestApp t;
  fs::path root = t.home.root();
  write_file(root / "empty.txt", "");
  write_file(root / "bom.md", "\xEF\xBB\xBF# Title\r\nline\n");
  write_file(root / "image.png", "\x89PNG\r\n\x1a\n\xff");
  write_file(root / "rel/notes.txt", "relative");
  fs::create_directories(root / "folder");
  // Opening a FIFO for reading would wait for a writer, so its row must be refused by file kind
  // before any read.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  // The row "rel/notes.txt" resolves against this directory.
  ScopedCwd cwd(root);

  struct Case {
    std::string path;
    Result<std::string> expected;
  };
  // A plain string in a row means success with that text, while fail(...) means that exact error.
  // An empty file is a success with an empty text, and an empty path is reported as not found with
  // nothing after the colon.
  const Case cases[] = {
      {(root / "empty.txt").string(), ""},
      {(root / "bom.md").string(), "\xEF\xBB\xBF# Title\r\nline\n"},  // the mark and the line endings stay
      {"rel/notes.txt", "relative"},
      {(root / "missing.txt").string(), fail("File not found: " + (root / "missing.txt").string())},
      {"", fail(std::string("File not found: "))},
      {(root / "folder").string(), fail("Path is not a file: " + (root / "folder").string())},
      {(root / "pipe").string(), fail("Path is not a file: " + (root / "pipe").string())},
      // Its size says 0 and its content never ends.
      {"/proc/self/pagemap", fail(std::string("Path is not a file: /proc/self/pagemap"))},
      {(root / "image.png").string(), fail(std::string("Failed to read file: stream did not contain valid UTF-8"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = t.call("read_file_content", {{"filePath", c.path}});
    if (c.expected) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(*c.expected));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected.error());
    }
  }
}

// A preview reads only what the page may read: in the window, the file scope (allowed folders,
// picked and dropped files), and the files the program offers itself.
TEST(FilePreview, ReadFileContentFollowsThePageFileAccess) {
  TestApp t;
  fs::path root = t.home.root();
  write_file(root / "allowed/notes.txt", "visible");
  write_file(root / "elsewhere/secret.txt", "the secret");
  write_file(root / "elsewhere/help.md", "# Help");
  // The link sits in the allowed folder but its target does not. Its row is refused, so access is
  // decided by where the link leads.
  fs::create_symlink(root / "elsewhere/secret.txt", root / "allowed/link.txt");
  files::offer_program_file(root / "elsewhere/help.md");
  // The rule has to stay in scope while the calls below run. The missing file outside the allowed
  // folder still gives "File not found", so existence is reported ahead of the access refusal.
  quillora::testing::ScopedPageReadRule rule({root / "allowed"});
  const std::string refused = "Failed to read file: " + std::string(files::outside_page_access_text);
  struct Case {
    fs::path path;
    Result<std::string> expected;
  } cases[] = {
      {root / "allowed/notes.txt", "visible"},
      {root / "elsewhere/secret.txt", fail(refused)},
      {root / "allowed/link.txt", fail(refused)},
      {root / "elsewhere/help.md", "# Help"},
      {root / "elsewhere/missing.txt", fail("File not found: " + (root / "elsewhere/missing.txt").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = t.call("read_file_content", {{"filePath", c.path.string()}});
    if (c.expected) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(*c.expected));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected.error());
    }
  }
}

namespace {
// QUILLORA_OPENER points at a script that writes its arguments, one per line, into a file.
class OpenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    record = t.home.root() / "opened.txt";
    fs::path script = t.home.root() / "opener.sh";
    // The script writes the argument count first, then each argument. It fills a temporary file
    // and renames it, so the record appears under its final name complete.
    write_file(script,
               "#!/bin/sh\n"
               "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$QT_OPENER_RECORD.tmp\"\n"
               "mv \"$QT_OPENER_RECORD.tmp\" \"$QT_OPENER_RECORD\"\n");
    // Without the execute permission the script could not be started.
    fs::permissions(script, fs::perms::owner_all);
    setenv("QUILLORA_OPENER", script.c_str(), 1);
    setenv("QT_OPENER_RECORD", record.c_str(), 1);
  }
  // The environment belongs to the whole process, so values left here would reach later tests.
  void TearDown() override {
    unsetenv("QUILLORA_OPENER");
    unsetenv("QT_OPENER_RECORD");
  }
  // The lines the opener recorded (waits for the detached opener to finish writing).
  std::string opened() {
    // Waits up to 1000 times 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string s = read_file(record);
    // Removing the record makes the next call wait for its own output instead of reading this one
    // again.
    fs::remove(record);
    return s;
  }
  TestApp t;
  fs::path record;
};
}  // namespace

TEST_F(OpenFile, HandsTheOpenerOneArgumentTheAbsolutePath) {
  fs::path dir = t.home.root() / "files";
  // Names that a shell would split, expand or run, or that a program could take for an option.
  // Each must arrive as one unchanged argument, hence the leading count of 1 in the expected
  // record.
  const std::string names[] = {
      "plain.txt",        "a & b.txt",           "x | y; z.pdf", "quote\"s'.md", "100% ^caret.txt",
      "$(touch pwned).md", "-starts-with-dash.txt", "tab\there.txt",
  };
  // The parent of "files" is the current directory, so "files/" plus a name means the same file as
  // the absolute path.
  ScopedCwd cwd(dir.parent_path());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    write_file(dir / name, "x");
    // Relative paths are handed over made absolute.
    for (const std::string& given : {(dir / name).string(), "files/" + name}) {
      auto r = t.call("open_file_external", {{"filePath", given}});
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null());
      EXPECT_EQ(opened(), "1\n" + (dir / name).string() + "\n");
    }
  }
  // Had a shell expanded "$(touch pwned)", the file would appear in its working directory, so both
  // likely folders are checked.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "pwned"));

  // A folder has no file check: its handler is started.
  ASSERT_TRUE(t.call("open_file_external", {{"filePath", dir.string()}}));
  EXPECT_EQ(opened(), "1\n" + dir.string() + "\n");
}

TEST_F(OpenFile, Failures) {
  auto missing = t.call("open_file_external", {{"filePath", "/no/such/file.txt"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File not found: /no/such/file.txt");

  write_file(t.home.root() / "f.txt", "x");
  // The file exists, so the error can come only from starting the opener. TearDown still clears
  // this replaced value.
  setenv("QUILLORA_OPENER", (t.home.root() / "no-such-opener").c_str(), 1);
  auto r = t.call("open_file_external", {{"filePath", (t.home.root() / "f.txt").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open file: No such file or directory");
}
