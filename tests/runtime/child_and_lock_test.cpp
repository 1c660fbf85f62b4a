/*
 * Exercises the read-write lock, child processes and the blocking HTTP client with real
 * coroutines, real /bin/sh children and a local mock server. The lock test queues coroutines one
 * after another and compares the log they write. The child tests take pipe ends over from the
 * child and close them themselves; read_all drains such a pipe. The environment test changes
 * process-wide state, the variables and the list of kept names, and resets it in its last lines.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "../mcp/mcp_support.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/http_client.hpp"
#include "runtime/process.hpp"
#include "support/mock_server.hpp"

namespace qt = quillora::testing;
using namespace quillora;
using quillora::testing::run_task;

namespace {
// Ends at end of file, on a read error, or after ten seconds without data, so the result can be
// partial. Polling first lets it work on a non-blocking descriptor too.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
}  // namespace

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  AsyncRwLock lock;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard l(m);
    order.push_back(std::move(s));
  };
  run_task([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();
    auto r_shared = co_await lock.read();  // readers share while nobody waits
    note("r1");
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto w = co_await lock.write();
      note("w");
      // Holding the lock across a suspension gives r2 time to run; if it got in early, its note
      // would land between "w" and "w done".
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      note("w done");
    }, asio::detached);
    while (lock.waiting() < 1) co_await asio::post(ex, asio::use_awaitable);
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto r2 = co_await lock.read();
      note("r2");
    }, asio::detached);
    while (lock.waiting() < 2) co_await asio::post(ex, asio::use_awaitable);
    // Noted before either unlock, so a writer let in beside the readers would show up ahead of it.
    note("release");
    r1.unlock();
    r_shared.unlock();
    // Getting this lock means r2 has made its note and let go, so the log is complete before the
    // locals captured by reference go away.
    auto w2 = co_await lock.write();  // queued behind r2
    note("w2");
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "release", "w", "w done", "r2", "w2"}));
}

TEST(ChildProcess, OwnGroupPipesEnvironmentAndReaping) {
  // A descriptor of ours without close-on-exec must not reach the child.
  // (Numbered high: the listing program's own descriptor for the folder is a low one.)
  int opened = open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so only the
  // spawning code can keep it from the child.
  int leaked = fcntl(opened, F_DUPFD, 100);
  close(opened);
  ASSERT_GE(leaked, 100);
  // The listing is one line with a space on both sides of each number, so the search for " 100 "
  // cannot match inside 1100. The background sleep keeps a second process in the group and the
  // pipes open.
  process::Command c{"/bin/sh",
                     {"-c", "echo out:$QT_A:$QT_B; echo err >&2; echo \" $(ls /proc/self/fd | tr '\\n' ' ')\"; sleep 30 & wait"},
                     {{"QT_A", "1"}, {"QT_B", "2"}, {"QT_A", "3"}},
                     "/"};
  auto child = process::ChildProcess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  auto& p = **child;
  EXPECT_EQ(getpgid(p.pid()), p.pid());  // its own process group
  int out = p.take_stdout(), err = p.take_stderr();
  // In blocking mode the loop below waits for output instead of stopping at EAGAIN.
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) & ~O_NONBLOCK);
  std::string text;
  char buf[512];
  // Counts the two stdout lines, because end of file does not come while the sleep holds the pipe.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(text.find("out:3:2"), std::string::npos) << text;  // the later assignment wins
  EXPECT_EQ(text.find(" " + std::to_string(leaked) + " "), std::string::npos) << text;
  // The child and its own child "sleep" share the group; terminate ends them all.
  for (int i = 0; i < 500 && qt::group_members(p.pid()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(qt::group_members(p.pid()).size(), 2u);
  // The leader's pid is also the group's id, needed to look the group up after terminate.
  int pid = p.pid();
  p.terminate(std::chrono::milliseconds(1000));
  // The group has been killed; its orphaned member may take a moment to finish dying.
  for (int i = 0; i < 500 && !qt::group_members(pid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(qt::group_members(pid).empty());
  EXPECT_TRUE(p.exited());
  EXPECT_EQ(read_all(err).substr(0, 3), "err");
  close(out);
  close(err);
  close(leaked);
  // Writing into a pipe whose reader has gone fails instead of killing us.
  EXPECT_EQ(signal(SIGPIPE, SIG_IGN), SIG_IGN);
}

TEST(HttpClient, StreamingModeHandsOverChunksAndStopsOnRequest) {
  qt::MockServer server;
  server.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    // The offset counts the bytes written so far: 0 gives "data: 0" and two newlines, 9 bytes, so
    // the next call gets 9. The stream ends at the first offset above 20000.
    res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 20000) {
        sink.done();
        return true;
      }
      std::string part = "data: " + std::to_string(offset) + "\n\n";
      sink.write(part.data(), part.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
  });
  std::string base = server.start();
  std::mutex m;
  std::vector<std::string> chunks;
  long seen_status = 0;
  http::Request all;
  all.url = base + "/stream";
  all.on_chunk = [&](const http::Response& head, std::string_view c) {
    std::lock_guard l(m);
    seen_status = head.status;
    chunks.emplace_back(c);
    return true;
  };
  auto r = http::send_blocking(all);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen_status, 200);
  EXPECT_GT(chunks.size(), 1u);
  EXPECT_TRUE(r->body.empty());  // the body went to the callback

  size_t calls = 0;
  http::Request stop = all;
  // Calls one and two return true and the third false; a count that stays at 3 shows no chunk is
  // delivered after the refusal.
  stop.on_chunk = [&](const http::Response&, std::string_view) { return ++calls < 3; };
  auto stopped = http::send_blocking(stop);
  EXPECT_EQ(stopped.error(), "Request cancelled");
  EXPECT_EQ(calls, 3u);
}

TEST(ChildProcess, VariablesKeptFromChildrenReachNoneOfThem) {
  setenv("QT_KEPT", "ours", 1);
  setenv("QT_PASSED", "theirs", 1);
  process::keep_from_children({"QT_KEPT"});
  // Captured, detached and piped children alike; an assignment of the command still applies.
  auto captured = process::run_capture({"/bin/sh", "-c", "echo ${QT_KEPT-unset}:$QT_PASSED"});
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->out, "unset:theirs\n");
  // The exit status carries the answer here. The + form expands to "set" even for an empty value,
  // so the test passes only if the variable is absent.
  EXPECT_TRUE(process::spawn_and_await({"/bin/sh", "-c", "test -z \"${QT_KEPT+set}\""}, std::chrono::seconds(30)));
  auto child = process::ChildProcess::spawn({"/bin/sh", {"-c", "echo $QT_KEPT:$QT_PASSED"}, {{"QT_KEPT", "given"}}, {}});
  ASSERT_TRUE(child) << child.error();
  int out = (*child)->take_stdout();
  EXPECT_EQ(read_all(out), "given:theirs\n");
  close(out);
  // An empty list replaces the one set above, so later tests in this process are not affected.
  process::keep_from_children({});
  unsetenv("QT_KEPT");
  unsetenv("QT_PASSED");
}
