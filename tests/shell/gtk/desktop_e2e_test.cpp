// The desktop program as a person meets it, on a private X display: splash first, the hidden main
// window running its page, the hand-over, the page bridge, events, a second launch, start-up
// failures.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sqlite3.h>
#include <unistd.h>

#include "shell/drawing_mode.hpp"
#include "support/desktop_harness.hpp"
#include "support/x_frames.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing::e2e {
namespace {

constexpr const char* kTitle = "Quillora Tallisen";

class DesktopTest : public DesktopFixture {
 protected:
  std::vector<XWindow> windows() { return top_level_windows(display_->name(), kTitle); }
};

TEST_F(DesktopTest, SplashHandsOverToMainWindowAndThePageTalksToTheNativeSide) {
  auto gate = home_.root() / "handover-gate";
  env_["QUILLORA_AUTOMATION_HANDOVER_GATE"] = gate.string();
  WebDriver driver(env_, log_base("driver"));
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.new_session(QT_EXECUTABLE, {"--automation"}));
  ASSERT_TRUE(eventually([&] { return driver.handles().size() == 2; })) << driver.handles().dump();

  // Right after start: the splash window alone is visible, centred, with the product name.
  std::string splash = driver.handle_of("/splashscreen.html");
  std::string main = driver.handle_of("/index.html");
  ASSERT_FALSE(splash.empty());
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(eventually([&] {
    auto w = windows();
    return w.size() == 2 && std::count_if(w.begin(), w.end(), [](auto& x) { return x.viewable; }) == 1;
  }));
  auto [screen_w, screen_h] = screen_size(display_->name());
  for (const auto& w : windows()) {
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    if (w.viewable) {
      EXPECT_NEAR(w.x, (screen_w - 1200) / 2, 1);
      EXPECT_NEAR(w.y, (screen_h - 800) / 2, 1);
    }
  }
  ASSERT_TRUE(driver.switch_to(splash));
  EXPECT_EQ(driver.execute("return document.visibilityState;"), "visible");
  EXPECT_TRUE(driver.screenshot(artifact_dir() / "01-splash.png"));
  // The splash window cannot be resized.
  driver.set_rect(600, 400);
  EXPECT_EQ(driver.rect()["width"], 1200);
  EXPECT_EQ(driver.rect()["height"], 800);
  // The splash window holds no grants.
  EXPECT_EQ(driver.invoke("plugin:app|version"), Json({{"error", "Command plugin:app|version not allowed by ACL"}}));

  // The main window is hidden, and its page runs and reaches the native side.
  ASSERT_TRUE(driver.switch_to(main));
  EXPECT_EQ(driver.execute("return document.visibilityState;"), "hidden");
  EXPECT_TRUE(eventually([&] { return driver.execute("return document.getElementById('root').childElementCount > 0;") == true; }));
  auto env = driver.invoke("get_environment");
  ASSERT_TRUE(env.contains("ok")) << env.dump();
  EXPECT_EQ(env["ok"]["environment"], "dev");
  EXPECT_EQ(driver.invoke("plugin:app|version"), Json({{"ok", "0.7.0"}}));
  EXPECT_EQ(driver.invoke("no_such_command")["error"], "command no_such_command not found");
  auto listening = driver.execute_async(
      "const done = arguments[0]; window.__seen = [];"
      "Promise.all(['deep-link-login', 'deep-link://new-url'].map(n =>"
      "  window.__QUILLORA__.listen(n, e => window.__seen.push([e.event, e.payload]))))"
      ".then(() => done(true), e => done(String(e)));");
  ASSERT_EQ(listening, true);

  // The page settles and calls close_splashscreen: only the main window is left, shown and focused.
  std::ofstream(gate) << "go";
  ASSERT_TRUE(eventually([&] { return driver.handles().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto w = windows();
    return w.size() == 1 && w[0].viewable;
  }));
  EXPECT_TRUE(eventually([&] { return driver.execute("return document.visibilityState;") == "visible"; }));
  EXPECT_TRUE(eventually([&] { return driver.execute("return document.hasFocus();") == true; }));
  EXPECT_TRUE(driver.screenshot(artifact_dir() / "02-main.png"));
  EXPECT_EQ(driver.invoke("plugin:window|is_visible"), Json({{"ok", true}}));
  EXPECT_EQ(driver.invoke("plugin:window|title"), Json({{"ok", kTitle}}));
  EXPECT_EQ(driver.invoke("plugin:window|show")["error"], "Command plugin:window|show not allowed by ACL");
  // The main window keeps its minimum size.
  driver.set_rect(500, 400);
  EXPECT_EQ(driver.rect()["width"], 800);
  EXPECT_EQ(driver.rect()["height"], 600);

  // A second launch hands its link to this process and ends; the page hears the login link.
  Child second({QT_EXECUTABLE, "quillora://login?state=secret"}, env_, log_base("second"));
  ASSERT_EQ(second.wait(), 0) << second.err();
  ASSERT_TRUE(eventually([&] { return driver.execute("return window.__seen.length;") == 2; }))
      << driver.execute("return window.__seen;").dump();
  EXPECT_EQ(driver.execute("return window.__seen;"),
            Json::parse(R"([["deep-link://new-url",["quillora://login?state=secret"]],["deep-link-login",null]])"));
  EXPECT_TRUE(driver.screenshot(artifact_dir() / "03-after-second-launch.png"));
  driver.end_session();
}

// A command that waits (here for the database, which the test holds) does not hold the windows:
// the driver, served by the window thread, is answered while the page's call is still open, and
// the call is answered once the database is free. While the command held the window thread, the
// driver came back only after the call had given up.
TEST_F(DesktopTest, TheWindowsAnswerWhileAPageCallWaits) {
  WebDriver driver(env_, log_base("driver"));
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.new_session(QT_EXECUTABLE, {"--automation"}));
  ASSERT_TRUE(eventually([&] { return driver.handles().size() == 1; }));
  ASSERT_TRUE(driver.switch_to(driver.handles()[0].get<std::string>()));
  ASSERT_TRUE(driver.invoke("get_desks").contains("ok"));

  // The database waits 5 s for a lock before it gives up; a driver slower than that under load
  // could see the call settled, so a few tries are allowed (the held window thread fails each).
  bool answered_while_open = false;
  std::vector<Json> seen;
  for (int attempt = 0; attempt < 3 && !answered_while_open; ++attempt) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(home_.db_path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    driver.execute(
        "window.__call = {settled: false};"
        "window.__QUILLORA__.invoke('create_desk', {name: arguments[0], category: 'general'}).then("
        "  v => { window.__call = {settled: true, name: v.name}; },"
        "  e => { window.__call = {settled: true, error: String(e)}; });"
        "return true;",
        Json::array({"Held " + std::to_string(attempt)}));
    // The call has reached the native side well before this script has waited its 300 ms.
    Json during = driver.execute_async(
        "const done = arguments[0]; setTimeout(() => done(window.__call), 300);");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    seen.push_back(during);
    answered_while_open = during.is_object() && during.value("settled", true) == false;
    ASSERT_TRUE(eventually([&] { return driver.execute("return window.__call.settled;") == true; }));
    Json after = driver.execute("return window.__call;");
    seen.push_back(after);
    if (answered_while_open) EXPECT_EQ(after.value("name", ""), "Held " + std::to_string(attempt)) << after.dump();
  }
  EXPECT_TRUE(answered_while_open) << Json(seen).dump();
  driver.end_session();
}

// The splash window's very first frame, read back from the display at the window's map itself,
// already shows the logo (not a black window waiting for the toolkit's first frame, nor a flat
// rectangle waiting for its page): with
// WebKit's default drawing and with the drawing the program uses on this machine (on a display
// without a graphics device, as here, straight into the window without composition).
TEST_F(DesktopTest, TheSplashShowsItsLogoInItsFirstFrame) {
  for (const char* drawing : {"", "machine"}) {
    SCOPED_TRACE(std::string("drawing: ") + (*drawing ? drawing : "default"));
    auto gate = home_.root() / (std::string("handover-gate-") + drawing);
    env_["QUILLORA_AUTOMATION_HANDOVER_GATE"] = gate.string();
    env_["QUILLORA_AUTOMATION_DRAWING"] = drawing;
    FirstFrameWatcher watcher(display_->name());
    ASSERT_TRUE(watcher.ok()) << "no damage extension on the display";
    Child app({QT_EXECUTABLE, "--automation"}, env_, log_base(std::string("app-") + (*drawing ? drawing : "default")));
    auto frame = watcher.first_frame(app.pid(), "splashscreen", kHangGuard, true);
    ASSERT_TRUE(frame) << "the splash window did not map\n" << app.err();
    EXPECT_TRUE(frame->save_png(artifact_dir() / (std::string("splash-first-frame") + (*drawing ? "-" : "") + drawing + ".png")));
    EXPECT_EQ(frame->width, 1200);
    EXPECT_EQ(frame->height, 800);
    // The logo (#6961eb) covers about half of its 64 by 64 pixels, centred above the middle; around
    // it the page's background (#ededed).
    EXPECT_GT(frame->count_near_centre(0x69, 0x61, 0xEB, 80, 12), 1500);
    EXPECT_GT(frame->count_near_centre(0xED, 0xED, 0xED, 80, 4), 15000);
    std::ofstream(gate) << "go";
    app.terminate();
  }
}

// The environment the program's web process started with (empty when it has none yet).
std::set<std::string> web_process_environment(int app) {
  for (int pid : children_of(app)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string comm;
    std::getline(std::ifstream(proc + "/comm"), comm);
    if (!comm.starts_with("WebKitWebProces")) continue;
    std::ifstream in(proc + "/environ", std::ios::binary);
    std::set<std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');) out.insert(entry);
    return out;
  }
  return {};
}

// From its map until its page shows on screen (the page's animation fades the logo's triangles in
// turn, which the native picture never does), every frame of the splash window shows the logo: the
// page stays beneath the window's native picture until it has painted its own. With WebKit's
// default drawing and with the drawing the program uses on this machine.
TEST_F(DesktopTest, TheSplashShowsItsLogoInEveryFrameUntilItsPageShows) {
  // The logo's pixels around the centre, faded or not: blue as the logo and the background, less
  // red and green than the background (#ededed). Black and the toolkit's grey count as none.
  auto logo_pixels = [](const Frame& f) {
    int hits = 0;
    for (int y = std::max(0, f.height / 2 - 80); y < std::min(f.height, f.height / 2 + 80); ++y)
      for (int x = std::max(0, f.width / 2 - 80); x < std::min(f.width, f.width / 2 + 80); ++x) {
        const unsigned char* p = &f.rgb[(static_cast<size_t>(y) * f.width + x) * 3];
        if (p[2] >= 0xE0 && p[0] <= 0xDC && p[1] <= 0xDC) ++hits;
      }
    return hits;
  };
  for (const char* drawing : {"", "machine"}) {
    std::string name = *drawing ? drawing : "default";
    SCOPED_TRACE("drawing: " + name);
    auto gate = home_.root() / ("handover-gate-" + name);
    env_["QUILLORA_AUTOMATION_HANDOVER_GATE"] = gate.string();
    env_["QUILLORA_AUTOMATION_DRAWING"] = drawing;
    FirstFrameWatcher watcher(display_->name());
    ASSERT_TRUE(watcher.ok()) << "no damage extension on the display";
    Child app({QT_EXECUTABLE, "--automation"}, env_, log_base("app-" + name));
    int without_logo = 0;
    std::optional<Frame> blank;
    auto frames = watcher.watch_frames(app.pid(), "splashscreen", [&](const Frame& f) {
      // A triangle near a fifth of its colour over the background (#d3d1ed), some 200 pixels of it
      // beside the few of the logo's smoothed edges: the page's animation is on screen.
      if (f.count_near_centre(0xD3, 0xD1, 0xED, 80, 8) > 200) return true;
      if (logo_pixels(f) < 1500) {
        ++without_logo;
        if (!blank) blank = f;
      }
      return false;
    }, kHangGuard);
    ASSERT_TRUE(frames) << "the splash's page never showed\n" << app.err();
    if (blank) EXPECT_TRUE(blank->save_png(artifact_dir() / ("splash-without-logo-" + name + ".png")));
    EXPECT_EQ(without_logo, 0) << "of " << *frames << " frames";
    // Drawing straight into its windows, the program leaves out the GL set-up it has no use for,
    // in its web process too; with the default drawing it changes nothing there.
    auto environment = web_process_environment(app.pid());
    ASSERT_FALSE(environment.empty()) << "no web process of the program found";
    const bool straight = *drawing && quillora::shell::gl_is_software_only();
    EXPECT_EQ(environment.contains("GDK_GL=disable"), straight);
    EXPECT_EQ(environment.contains("WEBKIT_DISABLE_DMABUF_RENDERER=1"), straight);
    std::ofstream(gate) << "go";
    app.terminate();
  }
}

TEST_F(DesktopTest, NavigationAwayIsRefusedAndLinksOpenWithTheSystemHandler) {
  auto opened = home_.root() / "opened.txt";
  auto recorder = home_.root() / "record-open.sh";
  write_file(recorder, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(recorder, std::filesystem::perms(0755));
  env_["QUILLORA_OPENER"] = recorder.string();
  WebDriver driver(env_, log_base("driver"));
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.new_session(QT_EXECUTABLE, {"--automation"}));
  ASSERT_TRUE(eventually([&] { return driver.handles().size() == 1; }));  // the page hands over by itself
  ASSERT_TRUE(driver.switch_to(driver.handles()[0].get<std::string>()));
  driver.execute(
      "document.body.insertAdjacentHTML('beforeend',"
      " '<a id=\"blank\" href=\"https://example.com/new\" target=\"_blank\">x</a>"
      "<a id=\"same\" href=\"https://example.com/same\">y</a>');");
  ASSERT_TRUE(driver.click("#blank"));
  ASSERT_TRUE(driver.click("#same"));
  ASSERT_TRUE(eventually([&] { return read_file(opened).find("https://example.com/same") != std::string::npos; }))
      << (std::filesystem::exists(opened) ? read_file(opened) : "nothing opened");
  EXPECT_EQ(read_file(opened), "https://example.com/new\nhttps://example.com/same\n");
  driver.execute("location.href = 'file:///etc/passwd';");
  EXPECT_TRUE(eventually([&] { return driver.execute("return 1;") == 1; }));
  EXPECT_EQ(driver.execute("return location.href;"), "quillora-app://localhost/index.html");
  EXPECT_EQ(driver.handles().size(), 1u);
  EXPECT_EQ(driver.invoke("get_environment")["ok"]["environment"], "dev");  // the bridge still answers
  driver.end_session();
}

TEST_F(DesktopTest, FileAccessFromThePageStaysInsideTheScope) {
  write_file(home_.root() / "note.txt", "hi");
  write_file(home_.root() / "deeper" / "secret.txt", "no");
  WebDriver driver(env_, log_base("driver"));
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.new_session(QT_EXECUTABLE, {"--automation"}));
  ASSERT_TRUE(eventually([&] { return driver.handles().size() == 1; }));
  ASSERT_TRUE(driver.switch_to(driver.handles()[0].get<std::string>()));
  std::string note = (home_.root() / "note.txt").string();
  std::string deeper = (home_.root() / "deeper" / "secret.txt").string();
  std::string sneaky = (home_.root() / "deeper" / ".." / "deeper" / "secret.txt").string();
  EXPECT_EQ(driver.invoke("plugin:fs|read_file", {{"path", note}, {"options", Json::object()}}),
            Json({{"ok", {104, 105}}}));
  EXPECT_EQ(driver.invoke("plugin:fs|read_text_file", {{"path", note}}), Json({{"ok", "hi"}}));
  EXPECT_EQ(driver.invoke("plugin:fs|read_file", {{"path", deeper}}), Json({{"error", "forbidden path: " + deeper}}));
  EXPECT_EQ(driver.invoke("plugin:fs|read_file", {{"path", sneaky}})["error"], "forbidden path: " + sneaky);
  EXPECT_EQ(driver.invoke("plugin:fs|write_file", {{"path", note}})["error"],
            "Command plugin:fs|write_file not allowed by ACL");
  EXPECT_EQ(read_file(home_.root() / "note.txt"), "hi");
  driver.end_session();
}

// The page's own assets answer fetch() with their type as a header and no security-policy header;
// the web-view folders are private even when the program starts under an open umask.
TEST_F(DesktopTest, AssetsCarryTheirTypeAndWebFoldersArePrivate) {
  mode_t old = ::umask(0);
  WebDriver driver(env_, log_base("driver"));
  bool ready = driver.ready() && driver.new_session(QT_EXECUTABLE, {"--automation"});
  ::umask(old);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(eventually([&] { return driver.handles().size() == 1; }));
  ASSERT_TRUE(driver.switch_to(driver.handles()[0].get<std::string>()));
  auto headers = driver.execute_async(
      "const done = arguments[0];"
      "fetch('/index.html').then(r => done([r.headers.get('Content-Type'),"
      "  r.headers.get('Content-Security-Policy')]), e => done(String(e)));");
  ASSERT_TRUE(headers.is_array()) << headers.dump();
  EXPECT_EQ(headers[0], "text/html");
  EXPECT_TRUE(headers[1].is_null()) << headers.dump();
  for (const auto& folder : {home_.root() / ".cache" / "com.quillora.tallisen" / "webview",
                             home_.root() / ".cache" / "com.quillora.tallisen",
                             home_.data_dir() / "webview", home_.data_dir()}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  driver.end_session();
}

TEST_F(DesktopTest, RestartGivesTheChannelToTheNewProcess) {
  WebDriver driver(env_, log_base("driver"));
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.new_session(QT_EXECUTABLE, {"--automation"}));
  ASSERT_TRUE(eventually([&] { return driver.handles().size() == 1; }));
  ASSERT_TRUE(driver.switch_to(driver.handles()[0].get<std::string>()));
  pid_t before = running_instance(home_);
  ASSERT_GT(before, 0);
  driver.execute("window.__QUILLORA__.invoke('plugin:process|restart'); return true;");
  pid_t after = -1;
  ASSERT_TRUE(eventually([&] {
    after = running_instance(home_);
    return after > 0 && after != before;
  }));
  EXPECT_TRUE(eventually([&] { return !alive(before); })) << "the old process still runs";
  EXPECT_TRUE(eventually([&] {
    auto w = windows();
    return std::any_of(w.begin(), w.end(), [](auto& x) { return x.viewable; });
  }));
  // A later launch reaches the new process.
  Child second({QT_EXECUTABLE}, env_, log_base("second"));
  EXPECT_EQ(second.wait(), 0) << second.err();
  ::kill(after, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !alive(after); }));
}

TEST_F(DesktopTest, StartUpLogsItsStepsInOrderAndShowsTheSplashWithoutHelpDeskFiles) {
  auto workdir = home_.root() / "empty-workdir";  // no help-desk/ folder here
  std::filesystem::create_directories(workdir);
  Child app({QT_EXECUTABLE}, env_, log_base("app"), workdir.string());
  ASSERT_TRUE(eventually([&] {
    auto w = windows();
    return std::any_of(w.begin(), w.end(), [](auto& x) { return x.viewable; }) &&
           app.err().find("npm directories") != std::string::npos;
  })) << app.err();
  EXPECT_TRUE(app.running());
  std::string log = app.err();
  std::vector<std::string> order = {"🚀 Starting Quillora Tallisen application", "🔧 [CONFIG] Environment: dev",
                                    "🗄️ Initializing database", "✅ Database initialized successfully",
                                    "📦 Initializing npm directories for bundled Node.js"};
  size_t at = 0;
  for (const auto& line : order) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(DesktopTest, CorruptDatabaseEndsStartUpWithAFailureAndNoWindow) {
  std::filesystem::create_directories(home_.data_dir());
  std::ofstream(home_.db_path()) << std::string(4096, 'x');
  Child app({QT_EXECUTABLE}, env_, log_base("app"));
  auto status = app.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.err().find("set-up failed"), std::string::npos) << app.err();
  EXPECT_TRUE(windows().empty());
}

}  // namespace
}  // namespace quillora::testing::e2e
