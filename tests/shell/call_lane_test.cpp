// The lane of a window's page calls: the window thread only hands calls over; commands run on the
// lane one after the other in the page's order, plugin calls on the window thread in that same
// order, and every call made is answered once.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "shell/call_lane.hpp"

namespace quillora::shell {
namespace {

using commands::Answer;
using commands::Call;
using commands::CommandTable;
using commands::Invocation;

// A stand-in for the window thread: one thread that runs what is posted to it, in order.
struct FakeWindowThread {
  SerialLane thread;
  void post(std::function<void()> fn) { thread.post(std::move(fn)); }
};

// What the calls did, in the order they did it.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, Result<Json>>> answers;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

PageCallLane::MakeCall call_of(Log& log, std::string name, Json args = Json::object()) {
  return [&log, name = std::move(name), args = std::move(args)]() -> std::optional<Call> {
    Call c;
    c.command = name;
    c.payload = args;
    c.respond = [&log, name](Answer a) {
      std::lock_guard lock(log.mutex);
      log.answers.emplace_back(name, std::move(a).json());
    };
    return c;
  };
}

bool wait_until(const std::function<bool()>& probe) {
  for (int i = 0; i < 2000; ++i) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return probe();
}

class CallLaneTest : public ::testing::Test {
 protected:
  CallLaneTest() {
    table.add_sync("hold", [this](const Invocation&) -> Result<Json> {
      log.add("hold:" + thread_name());
      released.wait();
      return Json("held");
    });
    table.add_sync("note", [this](const Invocation& inv) -> Result<Json> {
      QT_TRY(auto text, inv.text("text"));
      log.add("note " + text + ":" + thread_name());
      return Json(text);
    });
  }
  std::string thread_name() {
    if (window.thread.on_lane()) return "window";
    if (std::this_thread::get_id() == caller) return "caller";
    return "lane";
  }
  PageCallLane make_lane() {
    return PageCallLane([this](std::function<void()> fn) { window.post(std::move(fn)); },
                        [this](Call& c) {
                          if (c.command == "plugin:declines|it") return false;
                          log.add(c.command + ":" + thread_name());
                          auto respond = std::move(c.respond);
                          respond(Json("plugin"));
                          return true;
                        },
                        table);
  }

  std::thread::id caller = std::this_thread::get_id();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandTable table;
  Log log;
  FakeWindowThread window;
};

TEST_F(CallLaneTest, TheCallerIsFreeWhileACommandWorksAndCallsRunInTheirOrder) {
  {
    auto lane = make_lane();
    lane.route(call_of(log, "hold"));
    lane.route(call_of(log, "note", {{"text", "a"}}));
    lane.route(call_of(log, "plugin:window|title"));
    lane.route(call_of(log, "note", {{"text", "b"}}));
    // Every route() came back while the first command still works.
    ASSERT_TRUE(wait_until([&] { return !log.seen().empty(); }));
    EXPECT_EQ(log.seen(), std::vector<std::string>{"hold:lane"});
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return log.seen().size() == 4; }));
  }
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"hold:lane", "note a:lane", "plugin:window|title:window", "note b:lane"}));
  ASSERT_EQ(log.answers.size(), 4u);
  EXPECT_EQ(log.answers[0].second, Result<Json>(Json("held")));
  EXPECT_EQ(log.answers[2].second, Result<Json>(Json("plugin")));
}

TEST_F(CallLaneTest, EveryCallMadeIsAnsweredOnceWithTheRoutesOwnTexts) {
  release.set_value();
  struct Case {
    std::string name;
    Json args;
    Result<Json> expected;
  };
  const std::vector<Case> cases = {
      {"note", {{"text", "x"}}, Json("x")},
      {"note", Json::object(), fail("invalid args `text` for command `note`: command note missing required key text")},
      {"missing", Json::object(), fail("command missing not found")},
      {"plugin:declines|it", Json::object(), fail("command plugin:declines|it not found")},
      {"plugin:app|version", Json::object(), Json("plugin")},
  };
  {
    auto lane = make_lane();
    for (const auto& c : cases) lane.route(call_of(log, c.name, c.args));
    // A call the lane refuses to make (its text did not read) is dropped; the next ones go on.
    lane.route([]() -> std::optional<Call> { return std::nullopt; });
    lane.route(call_of(log, "note", {{"text", "after"}}));
  }
  ASSERT_EQ(log.answers.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(log.answers[i].first, cases[i].name);
    EXPECT_EQ(log.answers[i].second, cases[i].expected) << cases[i].name;
  }
  EXPECT_EQ(log.answers.back().second, Result<Json>(Json("after")));
}

// A window loop that has ended drops what is posted to it: the lane does not wait for ever on a
// plugin call that never starts.
TEST_F(CallLaneTest, APluginCallTheWindowThreadDropsDoesNotStopTheLane) {
  release.set_value();
  {
    PageCallLane lane([](std::function<void()> dropped) { (void)dropped; },
                      [](Call&) { return true; }, table);
    lane.route(call_of(log, "plugin:window|title"));
    lane.route(call_of(log, "note", {{"text", "next"}}));
  }
  EXPECT_EQ(log.seen(), std::vector<std::string>{"note next:lane"});
}

}  // namespace
}  // namespace quillora::shell
