// Folders the program creates get their mode explicitly, whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "db/database.hpp"
#include "mcp/npm_dirs.hpp"
#include "runtime/paths.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using quillora::testing::TempHome;
namespace fs = std::filesystem;

namespace {
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for a scope.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};
}  // namespace

TEST(FolderModes, NewFoldersAre0700UnderAnyUmask) {
  TempHome home;
  for (mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0277}}) {
    ScopedUmask u(mask);
    fs::path base = home.root() / ("mask" + std::to_string(mask));
    ASSERT_TRUE(paths::ensure_private_dir(base / "a" / "b"));
    for (const fs::path& p : {base, base / "a", base / "a" / "b"}) EXPECT_EQ(mode_of(p), 0700u) << p << " umask " << mask;
  }
  {
    // The database's folders too.
    ScopedUmask u(0);
    auto db = db::initialize_database_at(home.root() / "d" / "e" / "quillora-tallisen.db");
    ASSERT_TRUE(db) << db.error();
    for (const auto& p : {home.root() / "d", home.root() / "d" / "e"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // An existing parent is left as it is, the folder asked for is tightened; a file in the way is an error.
  ASSERT_EQ(::chmod(home.root().c_str(), 0750), 0);
  fs::create_directories(home.root() / "loose");
  fs::permissions(home.root() / "loose", fs::perms(0777));
  EXPECT_TRUE(paths::ensure_private_dir(home.root() / "loose"));
  EXPECT_EQ(mode_of(home.root()), 0750u);
  EXPECT_EQ(mode_of(home.root() / "loose"), 0700u);
  quillora::testing::write_file(home.root() / "file", "x");
  auto r = paths::ensure_private_dir(home.root() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create " + (home.root() / "file").string() + ": not a folder");
}

TEST(FolderModes, NpmFoldersAreOwnerOnlyUnderUmaskZero) {
  TempHome home;
  ScopedUmask u(0);
  ASSERT_TRUE(mcp::initialize_npm_directories());
  auto base = paths::roaming_app_dir();
  ASSERT_TRUE(base);
  for (const fs::path& p : {*base, *base / "npm-cache", *base / "npm-global", *base / "npm-global" / "lib"})
    EXPECT_EQ(mode_of(p), 0700u) << p;
}
