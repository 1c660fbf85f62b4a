// Folders of the program are made 0700 whatever the umask, parents included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "db/database.hpp"
#include "runtime/paths.hpp"
#include "support/temp_home.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateFolders, NewFoldersAre0700UnderAnOpenUmask) {
  testing::TempHome home;
  mode_t old = ::umask(0);
  const fs::path deep = home.root() / "a" / "b" / "c";
  auto made = paths::ensure_private_dir(deep);
  auto db = db::initialize_database_at(home.root() / "d" / "e" / "quillora-tallisen.db");
  testing::write_file(home.root() / "file", "x");
  auto through_file = paths::ensure_private_dir(home.root() / "file" / "sub");
  ::umask(old);

  ASSERT_TRUE(made) << made.error();
  for (const auto& p : {home.root() / "a", home.root() / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  ASSERT_TRUE(db) << db.error();
  for (const auto& p : {home.root() / "d", home.root() / "d" / "e"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  ASSERT_FALSE(through_file);

  // An existing folder of ours is tightened.
  fs::create_directories(home.root() / "loose");
  fs::permissions(home.root() / "loose", fs::perms(0777));
  ASSERT_TRUE(paths::ensure_private_dir(home.root() / "loose"));
  EXPECT_EQ(mode_of(home.root() / "loose"), 0700u);
}

}  // namespace
}  // namespace quillora
