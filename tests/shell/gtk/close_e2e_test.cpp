// Closing the window while a chat turn waits for a long tool, as a person closes it (the window
// manager's close request): the turn stops and is stored as the Stop button stores it, and a launch
// right after the close starts a new program with a window of its own.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "support/desktop_harness.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

// Last: the X headers define macros (None, Status, Success, ...) that the others use as names.
#include <X11/Xlib.h>

namespace quillora::testing::e2e {
namespace {

constexpr const char* kProgramTitle = "Quillora Tallisen";

// Asks a top-level window to close as a window manager does when its close button is pressed.
bool request_close(const std::string& display, const std::string& window_id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(window_id, nullptr, 16);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

// The conversation's stored items as (type, content or error), in their order.
std::vector<std::pair<std::string, std::string>> stored_items(const std::filesystem::path& db, int64_t conversation) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h,
                         "SELECT item_type, COALESCE(content, error, '') FROM chat_message_items WHERE "
                         "conversation_id = ?1 ORDER BY sequence, id",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, conversation);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

class CloseDuringATurnTest : public PageFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    point_services_at_nothing(env_);
    env_["QUILLORA_ANTHROPIC_BASE_URL"] = provider_.url();
    env_["QUILLORA_NODE_RUNTIME_DIR"] = std::string(QT_BINARY_DIR) + "/resources/nodejs-linux";
    open_page(QT_EXECUTABLE, QT_SOURCE_DIR);
  }
  Json ok(const std::string& cmd, const Json& args) {
    auto a = driver_->invoke(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.value("ok", Json());
  }

  ModelMock provider_{false};
};

TEST_F(CloseDuringATurnTest, ALaunchRightAfterTheCloseShowsAWindowAndTheTurnIsStoredAsStopStoresIt) {
  ok("create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  ok("set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-closeTESTkey0000"}});
  const std::string desk = ok("create_desk", {{"name", "Tools"}, {"category", "Work"}})["id"];
  Json config = {{"name", "fixture"},
                 {"transport_type", "Stdio"},
                 {"command", "node"},
                 {"args", {std::string(QT_SOURCE_DIR) + "/tests/peers/mcp_fixture_server.mjs"}},
                 {"env", Json::object()},
                 {"headers", Json::object()}};
  const auto server = ok("mcp_add_server", {{"deskId", desk}, {"config", config}})["id"];
  ok("mcp_connect_server", {{"deskId", desk}, {"serverId", std::to_string(server.get<int64_t>())}});
  const int64_t conversation = ok("create_conversation_for_desk", {{"deskId", desk}})["id"];
  // The model asks for a tool that takes far longer than the test.
  provider_.answer(ModelMock::tool_answer(llm::LLMProvider::Anthropic, "sleep", {{"ms", 600000}}, "Looking it up."));
  // The window and the program are found first: once the tool runs, the close follows at once,
  // well within the tool's time-out.
  const pid_t closed = running_instance(home_);
  ASSERT_GT(closed, 0);
  std::vector<XWindow> shown;
  ASSERT_TRUE(eventually([&] {
    shown = top_level_windows(display_->name(), kProgramTitle);
    return shown.size() == 1 && shown[0].viewable;
  }));

  ASSERT_EQ(driver_->execute_async("const done = arguments[0]; window.__toolStarted = false;"
                                   "window.__QUILLORA__.listen('tool-execution-started',"
                                   " () => { window.__toolStarted = true; }).then(() => done(true), e => done(String(e)));"),
            true);
  driver_->execute("window.__QUILLORA__.invoke('execute_llm_interaction', {content: 'Find it', fileResourceIds: [],"
                   " conversationId: arguments[0], conversationHistory: [], deskId: arguments[1]}).catch(() => {});",
                   Json::array({conversation, desk}));
  ASSERT_TRUE(eventually([&] { return driver_->execute("return window.__toolStarted;") == true; }))
      << "the tool did not start";
  // While the tool runs, the round's answer is stored already.
  EXPECT_EQ(stored_items(home_.db_path(), conversation),
            (std::vector<std::pair<std::string, std::string>>{{"user", "Find it"}, {"assistant", "Looking it up."}}));

  ASSERT_TRUE(request_close(display_->name(), shown[0].id));
  // At once, as a person who closed the window by mistake and starts the program again.
  Child again({QT_EXECUTABLE}, env_, log_base("again"), QT_SOURCE_DIR);
  EXPECT_TRUE(eventually(
      [&] {
        auto w = top_level_windows(display_->name(), kProgramTitle);
        return running_instance(home_) == again.pid() &&
               std::any_of(w.begin(), w.end(), [](const XWindow& x) { return x.viewable; });
      }))
      << "no window came back; the launch " << (again.running() ? "runs" : "ended") << "\n"
      << again.err();
  EXPECT_TRUE(again.running()) << again.err();
  EXPECT_TRUE(eventually([&] { return !alive(closed); }))
      << "the closed program still runs";

  // The closed turn holds what the Stop button leaves: the answer, the cut-off call and the stop.
  EXPECT_EQ(stored_items(home_.db_path(), conversation),
            (std::vector<std::pair<std::string, std::string>>{{"user", "Find it"},
                                                              {"assistant", "Looking it up."},
                                                              {"tool_execution", "Cancelled by user"},
                                                              {"system", "User cancelled interaction"}}));
  again.terminate();
}

}  // namespace
}  // namespace quillora::testing::e2e
