// The text of a message to a page: inline when small, else a sealed memory file that the web
// process maps read-only; the reader takes only sealed files that end in a NUL byte.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/json_writer.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/sealed_text.hpp"

namespace quillora::shell {
namespace {

Json large_answer(size_t rows) {
  Json list = Json::array();
  for (size_t i = 0; i < rows; ++i)
    list.push_back({{"item_id", "seed_" + std::to_string(i)}, {"content", "Grüße, ünïcödé and \"quotes\" " + std::to_string(i)}});
  return list;
}

TEST(SealedText, SmallTextsStayInlineLargeOnesAreSealedFilesWithTheSameText) {
  struct Case {
    size_t rows;
    bool in_file;
  } cases[] = {{0, false}, {10, false}, {20000, true}};
  for (const auto& c : cases) {
    Json answer = large_answer(c.rows);
    std::string expected = bridge::answer_message(9, answer);
    auto text = SealedText::write([&](JsonWriter& w) { bridge::write_answer_message(w, 9, answer); });
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->in_file(), c.in_file) << c.rows;
    EXPECT_EQ(text->size(), expected.size());
    if (!text->in_file()) {
      EXPECT_EQ(text->text(), expected);
      continue;
    }
    EXPECT_TRUE(text->text().empty());
    int seals = fcntl(text->fd(), F_GET_SEALS);
    EXPECT_EQ(static_cast<unsigned>(seals) & sealed_text_seals, sealed_text_seals);
    // No one can change the text any more: not write, not grow, not shrink.
    EXPECT_LT(::write(text->fd(), "x", 1), 0);
    EXPECT_NE(::ftruncate(text->fd(), 1), 0);
    SealedView view(text->fd());
    ASSERT_NE(view.c_str(), nullptr);
    EXPECT_EQ(view.text(), expected);
    EXPECT_EQ(std::strlen(view.c_str()), expected.size());
  }
}

TEST(SealedText, TheReaderRefusesFilesThatCouldChangeOrDoNotEndTheText) {
  auto file_with = [](std::string_view bytes, unsigned seals) {
    int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (seals) {
      EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
  };
  struct Case {
    std::string bytes;
    unsigned seals;
    bool readable;
  } cases[] = {
      {std::string("{}\0", 3), sealed_text_seals, true},
      {std::string("{}\0", 3), 0, false},                              // the sender could still shrink it
      {std::string("{}\0", 3), F_SEAL_WRITE | F_SEAL_GROW, false},     // nor shrinking sealed
      {std::string("{}"), sealed_text_seals, false},                   // no NUL at the end
      {std::string(), sealed_text_seals, false},                       // empty
  };
  for (const auto& c : cases) {
    int fd = file_with(c.bytes, c.seals);
    SealedView view(fd);
    EXPECT_EQ(view.c_str() != nullptr, c.readable) << c.bytes.size() << " " << c.seals;
    ::close(fd);
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(SealedView(pipe_fds[0]).c_str(), nullptr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace quillora::shell
