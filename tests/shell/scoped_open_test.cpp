// Opening inside a file scope: what the name and the opened object each decide, the errors and
// their errno, and that files come open for reading only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shell/scoped_open.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
using shell::capabilities::FileScope;
using shell::scoped_open::Open;

// Each test gets a fresh tree with two sibling folders: "inside", which the scope allows, and
// "outside", which it does not. The links in "inside" cover the ways a permitted name can lead to
// a permitted, forbidden or absent target.
class ScopedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare opened locations exactly with paths built from root_, so root_ must itself
    // be free of symbolic links.
    root_ = fs::canonical(home_.root());
    write_file(in("file.txt"), "inside");
    fs::create_directories(in("dir"));
    // Opening a FIFO for reading normally blocks until a writer appears, and no test provides one,
    // so a blocking open would hang here.
    ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0600), 0);
    write_file(root_ / "outside" / "secret.txt", "secret");
    // A relative target is resolved from the link's own folder, so this reaches inside/file.txt,
    // while "../outside/none.txt" below climbs out to outside/none.txt.
    fs::create_symlink("file.txt", in("to-inside"));
    fs::create_symlink(root_ / "outside" / "secret.txt", in("to-outside"));
    fs::create_symlink("missing.txt", in("dangling"));
    fs::create_symlink("../outside/none.txt", in("dangling-outside"));
    fs::create_symlink(root_ / "outside", in("dir-outside"));
    scope_.allow_directory(root_ / "inside", true);
  }
  fs::path in(const std::string& name) const { return root_ / "inside" / name; }

  TempHome home_;
  fs::path root_;
  // Starts with nothing allowed; SetUp grants "inside" alone, so whatever lies in "outside" is
  // refused by default.
  FileScope scope_{shell::capabilities::Scope{}};
};

TEST_F(ScopedOpenTest, OpensOnlyWhatLiesInsideTheScope) {
  // Rows that leave out err expect 0: a scope refusal and the "not a regular file" error carry a
  // message but no errno.
  struct Case {
    fs::path path;
    Open how;
    std::string error;     // empty: opens
    int err = 0;           // the errno given back
    fs::path location{};   // where it opened (when it opens)
  };
  // The message quotes the path as the caller gave it, not the target it resolved to.
  const auto forbidden = [](const fs::path& p) { return "forbidden path: " + p.string(); };
  const auto missing = std::string(" with error: No such file or directory (os error 2)");
  const Case cases[] = {
      {in("file.txt"), Open::Regular, "", 0, in("file.txt")},
      {in("to-inside"), Open::Regular, "", 0, in("file.txt")},
      {in("dir"), Open::Directory, "", 0, in("dir")},
      {root_ / "inside", Open::Any, "", 0, root_ / "inside"},
      {in("dir/../file.txt"), Open::Any, "", 0, in("file.txt")},
      // The link itself, when it leads inside, also when it leads nowhere yet.
      {in("to-inside"), Open::Link, "", 0, in("to-inside")},
      {in("dangling"), Open::Link, "", 0, in("dangling")},
      // Outside: by name, through a link, through a linked folder, or a link that leads out.
      {root_ / "outside" / "secret.txt", Open::Regular, forbidden(root_ / "outside" / "secret.txt")},
      {in("to-outside"), Open::Regular, forbidden(in("to-outside"))},
      {in("to-outside"), Open::Any, forbidden(in("to-outside"))},
      {in("to-outside"), Open::Link, forbidden(in("to-outside"))},
      {in("dangling-outside"), Open::Link, forbidden(in("dangling-outside"))},
      {in("dir-outside"), Open::Directory, forbidden(in("dir-outside"))},
      {in("dir-outside/secret.txt"), Open::Regular, forbidden(in("dir-outside/secret.txt"))},
      {in("../outside/secret.txt"), Open::Any, forbidden(in("../outside/secret.txt"))},
      {"inside/file.txt", Open::Any, forbidden("inside/file.txt")},
      // Absent, or not what was asked for: the system's error, and its errno for the absent.
      {in("absent.txt"), Open::Regular, "failed to open file at path: " + in("absent.txt").string() + missing, ENOENT},
      {in("absent.txt"), Open::Any, "failed to get metadata of path: " + in("absent.txt").string() + missing, ENOENT},
      {in("dangling"), Open::Regular, "failed to open file at path: " + in("dangling").string() + missing, ENOENT},
      {in("file.txt"), Open::Directory,
       "failed to read directory at path: " + in("file.txt").string() + " with error: Not a directory (os error 20)",
       ENOTDIR},
      // Never a FIFO or a folder as a file, and no wait on the FIFO.
      {in("fifo"), Open::Regular,
       "failed to open file at path: " + in("fifo").string() + " with error: not a regular file"},
      {in("dir"), Open::Regular, "failed to open file at path: " + in("dir").string() + " with error: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " as " + std::to_string(static_cast<int>(c.how)));
    // No case expects -1, so a call that leaves err unwritten fails the check, on success as well
    // as on error.
    int err = -1;
    auto opened = shell::scoped_open::open_checked(scope_, c.path, c.how, &err);
    EXPECT_EQ(err, c.err);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    // The location is the resolved one: "to-inside" opened as Regular gives file.txt, but opened
    // as Link it stays "to-inside".
    EXPECT_EQ(opened->location, c.location);
    EXPECT_GE(opened->fd.get(), 0);
    // This holds only if st describes the link itself; a followed link would show its target's
    // type.
    if (c.how == Open::Link) EXPECT_TRUE(S_ISLNK(opened->st.st_mode));
  }
}

TEST_F(ScopedOpenTest, TheSameNameIsJudgedByTheScopeItIsGiven) {
  FileScope none{shell::capabilities::Scope{}};
  EXPECT_EQ(shell::scoped_open::open_checked(none, in("file.txt"), Open::Regular).error(),
            "forbidden path: " + in("file.txt").string());
  FileScope one_file{shell::capabilities::Scope{}};
  one_file.allow_path(in("file.txt"));
  EXPECT_TRUE(shell::scoped_open::open_checked(one_file, in("file.txt"), Open::Regular));
  // The link's name is not in that scope, though what it leads to is.
  EXPECT_FALSE(shell::scoped_open::open_checked(one_file, in("to-inside"), Open::Link));
}

TEST_F(ScopedOpenTest, FilesAndFoldersOpenForReadingOnly) {
  // The descriptor from each round is checked before the next round opens another.
  for (auto [path, how] : {std::pair{in("file.txt"), Open::Regular}, std::pair{in("dir"), Open::Directory}}) {
    SCOPED_TRACE(path.string());
    auto opened = shell::scoped_open::open_checked(scope_, path, how);
    ASSERT_TRUE(opened) << opened.error();
    int flags = ::fcntl(opened->fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    // Writing to a descriptor opened read-only fails whatever the file's permissions are, so this
    // also holds when the tests run as root.
    EXPECT_EQ(::write(opened->fd.get(), "x", 1), -1);
    // Close-on-exec is a descriptor flag, read with F_GETFD rather than F_GETFL; it keeps the
    // descriptor from leaking into programs started later.
    EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  auto file = shell::scoped_open::open_checked(scope_, in("file.txt"), Open::Regular);
  ASSERT_TRUE(file);
  // O_NONBLOCK lets an open of a FIFO return at once; on a regular file it does not change reads.
  EXPECT_NE(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[16];
  // The buffer is larger than the file, so the read stops at the end of "inside", 6 bytes.
  EXPECT_EQ(::read(file->fd.get(), buf, sizeof buf), 6);
  EXPECT_EQ(read_file(in("file.txt")), "inside");
}

// Names are looked up relative to an open folder descriptor, and the target decides the answer,
// not the link's own name.
TEST_F(ScopedOpenTest, AnEntryLeadsInsideOnlyWhenWhatItNamesIsAllowed) {
  auto dir = shell::scoped_open::open_checked(scope_, root_ / "inside", Open::Directory);
  ASSERT_TRUE(dir) << dir.error();
  // Filled from the target: a regular file of 6 bytes. The link itself would be no regular file
  // and have size 8, the length of "file.txt".
  struct stat st{};
  EXPECT_TRUE(shell::scoped_open::leads_inside(scope_, dir->fd.get(), "to-inside", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 6);
  EXPECT_TRUE(shell::scoped_open::leads_inside(scope_, dir->fd.get(), "dir"));
  // The first two resolve to places outside the scope; the last two resolve to nothing, so
  // "dangling" is refused here although Open::Link accepts it.
  for (const char* name : {"to-outside", "dir-outside", "dangling", "absent"})
    EXPECT_FALSE(shell::scoped_open::leads_inside(scope_, dir->fd.get(), name)) << name;
}

}  // namespace
}  // namespace quillora::testing
