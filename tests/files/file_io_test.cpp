#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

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
  ASSERT_EQ(mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  for (const auto& p : {home.root() / "fifo", std::filesystem::path("/dev/zero")})
    EXPECT_EQ(files::read_text(p).error(), "not a regular file") << p;
  EXPECT_EQ(files::read_text(home.root()).error(), "Is a directory");
}

// The files of the kernel's pseudo file systems pass for regular files but report a size they do
// not have: /proc/self/pagemap says 0 bytes and never ends, a /sys file says 4096 whatever it
// holds. Every reader refuses them as it refuses a FIFO, before reading anything.
TEST(FileIo, PseudoFilesAreNotRegularFiles) {
  TempHome home;
  std::vector<std::filesystem::path> pseudo{"/proc/self/pagemap", "/proc/self/status", "/proc/self/maps"};
  for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"})
    if (std::filesystem::exists(p)) pseudo.emplace_back(p);
  // Through a link the file is the same.
  std::filesystem::create_symlink("/proc/self/pagemap", home.root() / "pagemap.txt");
  pseudo.push_back(home.root() / "pagemap.txt");
  for (const auto& p : pseudo) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(files::is_pseudo_file(p));
    EXPECT_EQ(files::open_regular(p).error(), "not a regular file");
    EXPECT_EQ(files::read_bytes(p).error(), "not a regular file");
    EXPECT_EQ(files::read_text(p).error(), "not a regular file");
    EXPECT_EQ(files::sha256_file(p).error(), "not a regular file");
  }
  write_file(home.root() / "plain.txt", "plain");
  EXPECT_FALSE(files::is_pseudo_file(home.root() / "plain.txt"));
  EXPECT_FALSE(files::is_pseudo_file(home.root() / "missing"));
}

// Whole reads and digests give up once their deadline has passed, however much remains; what
// ends before the deadline is read whole. A deadline already passed shows the check without a
// slow file: every chunk after the first is past it.
TEST(FileIo, ReadsAndDigestsStopAtTheirDeadline) {
  TempHome home;
  const auto file = home.root() / "big";
  write_file(file, "");
  std::filesystem::resize_file(file, (4u << 20) + 1);  // more than one chunk of either reader
  write_file(home.root() / "empty", "");
  const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::string slow = "reading the file took longer than the limit of 60 seconds";
  EXPECT_EQ(files::read_too_slow_text(), slow);
  EXPECT_EQ(files::read_bytes(file, files::max_file_bytes, passed).error(), slow);
  EXPECT_EQ(files::sha256_file(file, passed).error(), slow);
  // Nothing to read: nothing late.
  EXPECT_EQ(files::read_bytes(home.root() / "empty", files::max_file_bytes, passed).value_or("x"), "");
  // The default deadline leaves an ordinary file alone.
  auto whole = files::read_bytes(file);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), (4u << 20) + 1);
  auto digest = files::sha256_file(file);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->size, (4u << 20) + 1);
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
