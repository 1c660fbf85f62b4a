// One running program per user: the first launch listens, a later one hands over its command line
// and learns that it must end; oversized or malformed messages are refused.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/single_instance.hpp"
#include "support/temp_home.hpp"

namespace quillora::shell {
namespace {

// A plain connection to the running instance's socket.
int connect_to(const std::filesystem::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<InstanceMessage> got;
  SingleInstance::Handler handler() {
    return [this](InstanceMessage msg) {
      std::lock_guard l(m);
      got.push_back(std::move(msg));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  testing::TempHome home;
  auto dir = single_instance_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->parent_path(), home.root() / "run");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Inbox inbox;
  SingleInstance first;
  auto r1 = first.acquire(*dir, {{"prog"}, "/"}, inbox.handler());
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(*r1, SingleInstance::Role::Primary);

  SingleInstance second;
  auto r2 = second.acquire(*dir, {{"prog", "quillora://login", "ünïcode"}, "/work"}, {});
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(*r2, SingleInstance::Role::Secondary);
  EXPECT_FALSE(second.is_primary());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"prog", "quillora://login", "ünïcode"}));
  EXPECT_EQ(inbox.got[0].cwd, "/work");

  // Once the first gives the channel up (a restart), the next launch becomes the running one.
  first.release();
  SingleInstance third;
  auto r3 = third.acquire(*dir, {{"prog"}, "/"}, {});
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(*r3, SingleInstance::Role::Primary);
}

TEST(SingleInstance, OversizedAndMalformedMessagesAreRefusedAndTheListenerGoesOn) {
  testing::TempHome home;
  auto dir = single_instance_dir();
  ASSERT_TRUE(dir);
  Inbox inbox;
  SingleInstance first;
  ASSERT_TRUE(first.acquire(*dir, {{"prog"}, "/"}, inbox.handler()));
  auto sock = *dir / "instance.sock";

  EXPECT_FALSE(send_to_running_instance(sock, {{std::string(single_instance_max_message + 1, 'a')}, "/"}));
  auto raw = [&](const std::string& bytes) {
    int fd = connect_to(sock);
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[16] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  EXPECT_NE(raw(std::string(single_instance_max_message + 10, '{')), "ok");
  EXPECT_EQ(raw(R"({"args":"not a list"})"), "refused");
  EXPECT_EQ(raw(R"({"args":["a",1]})"), "refused");
  EXPECT_TRUE(send_to_running_instance(sock, {{"prog", "again"}, "/"}));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args.back(), "again");
}

// A connection of the same user that sends nothing, or trickles its bytes, neither holds up the
// launches behind it nor stays open beyond the time bound.
TEST(SingleInstance, SlowPeersDoNotHoldUpTheNextLaunch) {
  testing::TempHome home;
  auto dir = single_instance_dir();
  ASSERT_TRUE(dir);
  Inbox inbox;
  SingleInstance first;
  ASSERT_TRUE(first.acquire(*dir, {{"prog"}, "/"}, inbox.handler()));
  auto sock = *dir / "instance.sock";
  auto connect_raw = [&] { return connect_to(sock); };
  int silent = connect_raw();
  int trickling = connect_raw();
  ASSERT_EQ(::send(trickling, "{", 1, MSG_NOSIGNAL), 1);

  EXPECT_TRUE(send_to_running_instance(sock, {{"prog", "quillora://login"}, "/"}));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args.back(), "quillora://login");

  // The trickling peer is cut off: the listener closes it although bytes keep coming.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    pollfd p{trickling, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[16];
      closed = ::recv(trickling, buf, sizeof buf, MSG_DONTWAIT) >= 0;
    } else {
      closed = ::send(trickling, " ", 1, MSG_NOSIGNAL) < 0;
    }
  }
  EXPECT_TRUE(closed);
  ::close(silent);
  ::close(trickling);
  EXPECT_EQ(inbox.got.size(), 1u);
}

// Without XDG_RUNTIME_DIR the channel lives in a private folder of the user's own cache folder;
// a folder under /tmp, whoever made it, plays no part.
TEST(SingleInstance, WithoutRuntimeFolderTheChannelIsInThePrivateCacheFolder) {
  testing::TempHome home;
  ::unsetenv("XDG_RUNTIME_DIR");
  auto dir = single_instance_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.root() / ".cache" / "com.quillora.tallisen" / "instance");
  for (const auto& folder : {*dir, dir->parent_path()}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  SingleInstance first;
  auto r = first.acquire(*dir, {{"prog"}, "/"}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, SingleInstance::Role::Primary);
}

TEST(SingleInstance, StaleSocketOfAnEndedInstanceDoesNotBlockTheNextStart) {
  testing::TempHome home;
  auto dir = single_instance_dir();
  ASSERT_TRUE(dir);
  testing::write_file(*dir / "instance.sock", "left over");
  SingleInstance first;
  auto r = first.acquire(*dir, {{"prog"}, "/"}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, SingleInstance::Role::Primary);
}

TEST(SingleInstance, MessagesRoundTripAndUnknownShapesFail) {
  InstanceMessage m{{"a", "b c", "quillora://x?y=1"}, "/home/u"};
  auto back = decode_instance_message(encode_instance_message(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, m.args);
  EXPECT_EQ(back->cwd, m.cwd);
  EXPECT_FALSE(decode_instance_message("[]"));
  EXPECT_FALSE(decode_instance_message(R"({"cwd":"/"})"));
}

}  // namespace
}  // namespace quillora::shell
