#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/file_io.hpp"
#include "runtime/ids.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using quillora::testing::TempHome;
using quillora::testing::write_file;

TEST(FileIo, StreamingDigestMatchesTheWholeContent) {
  TempHome home;
  // Sizes around the chunk size catch a lost or repeated chunk.
  for (size_t size : {size_t{0}, size_t{1}, size_t{(1 << 20) - 1}, size_t{1 << 20}, size_t{(3 << 20) + 17}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11));
    write_file(home.root() / "f.bin", content);
    auto d = files::sha256_file(home.root() / "f.bin");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->sha256_hex, ids::sha256_hex(content));
    EXPECT_EQ(d->size, size);
  }
}

TEST(FileIo, OnlyRegularFilesAreOpened) {
  TempHome home;
  ASSERT_EQ(mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  // Neither call may block on the FIFO that no one writes to.
  EXPECT_EQ(files::open_regular(home.root() / "fifo").error(), "not a regular file");
  EXPECT_EQ(files::open_regular(home.root()).error(), "Is a directory");
  EXPECT_EQ(files::sha256_file("/dev/zero").error(), "not a regular file");
  EXPECT_EQ(files::open_regular(home.root() / "missing").error(), "No such file or directory");
}

TEST(FileIo, WholeFileReadsStopAtTheirLimit) {
  TempHome home;
  write_file(home.root() / "f", std::string(100, 'a'));
  EXPECT_EQ(files::read_bytes(home.root() / "f", 100).value_or(""), std::string(100, 'a'));
  EXPECT_EQ(files::read_bytes(home.root() / "f", 99).error(), "file is larger than the limit of 99 bytes");
  // A /proc file claims size 0 and grows while it is read: the limit still holds.
  EXPECT_EQ(files::read_bytes("/proc/self/maps", 10).error(), "file is larger than the limit of 10 bytes");
  ASSERT_EQ(mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  for (const auto& p : {home.root() / "fifo", std::filesystem::path("/dev/zero")})
    EXPECT_EQ(files::read_text(p).error(), "not a regular file") << p;
  EXPECT_EQ(files::read_text(home.root()).error(), "Is a directory");
}

TEST(FileIo, NamesAndExtensions) {
  const std::pair<const char*, const char*> names[] = {
      {"a/b.txt", "b.txt"}, {"a/b/", "b"}, {"b.txt", "b.txt"}, {"/", ""}, {"", ""}, {"a/..", ""}, {"a/./b/.", "b"},
  };
  for (auto [path, name] : names) EXPECT_EQ(files::file_name(path), name) << path;
  const std::pair<const char*, std::optional<std::string>> exts[] = {
      {"x.tar.gz", "gz"}, {".gitignore", std::nullopt}, {"Makefile", std::nullopt},
      {"..", std::nullopt}, {"a.", ""},                 {"..md", "md"},
  };
  for (const auto& [name, ext] : exts) EXPECT_EQ(files::extension(name), ext) << name;
}
