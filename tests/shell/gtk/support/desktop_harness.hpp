#pragma once
// What the end-to-end tests drive: a private X display, the program's windows as X sees them, a
// WebDriver client for WebKitWebDriver, and child processes with their own environment.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace quillora::testing::e2e {

using Json = nlohmann::json;
using Env = std::map<std::string, std::string>;

// The bound of every wait: it only turns a hang into a failure. A wait ends as soon as what it
// waits for has happened, or once it plainly cannot happen any more (the driver has ended, its
// session is gone, the window it talks to has closed); no load of the machine comes near it.
// CTest's own time-out of a window test lies above it (tests/shell/gtk/CMakeLists.txt).
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(3);

// What the waits of a test look at besides their own question: something that tells why a wait can
// no longer end well, and what it saw last when a wait fails. The driver and the child processes
// of a test take part while they live.
class WaitWatch {
 public:
  WaitWatch();
  virtual ~WaitWatch();
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;
  // A wait begins: what the watch heard before it is no reason to end this one.
  virtual void begin_wait() {}
  // Why what a wait waits for cannot happen any more, or empty.
  virtual std::string gone() { return {}; }
  // What was seen last, for the failure's report.
  virtual std::string seen() = 0;

  static void begin_waits();
  // The first reason of every watch taking part now, or empty.
  static std::string any_gone();
  // Writes why a wait failed and what every watch saw last to standard error (shown by CTest).
  static void report(const std::string& why);
};

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid);

// A child process with `env` added to the test's own environment; stdout and stderr go to files
// (kept with the test's artifacts). A failed wait reports whether it still runs and its last lines.
class Child : public WaitWatch {
 public:
  Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& log_base,
        const std::string& workdir = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  // The exit status once it has ended, or nothing when it still runs at the hang guard.
  std::optional<int> wait(std::chrono::milliseconds timeout = kHangGuard);
  bool running();
  void terminate();
  std::string out() const;
  std::string err() const;
  std::string seen() override;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Xvfb on a display number it picks itself (-displayfd).
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"
  bool ok() const { return !name_.empty(); }

 private:
  int pid_ = -1;
  std::string name_;
};

// A top-level X window as xwininfo reports it.
struct XWindow {
  std::string id, title;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};
std::vector<XWindow> top_level_windows(const std::string& display, const std::string& title);
// Screen size of the display.
std::pair<int, int> screen_size(const std::string& display);

class WebDriver : public WaitWatch {
 public:
  // Starts WebKitWebDriver on a loopback port the kernel picks, with `env`; the program it starts runs in
  // `workdir` (default: the test's own working directory).
  WebDriver(const Env& env, const std::filesystem::path& log_base, const std::string& workdir = "");
  ~WebDriver();
  bool ready() const { return port_ > 0; }
  // Starts the program with these arguments; false when the session cannot be created.
  bool new_session(const std::string& binary, const std::vector<std::string>& args);
  void end_session();

  Json handles();
  bool switch_to(const std::string& handle);
  Json execute(const std::string& script, const Json& args = Json::array());
  // The script gets a callback as its last argument; returns its value.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  Json rect();
  void set_rect(int width, int height);
  // Clicks the first element matching the CSS selector once one is there and takes the click: an
  // element drawn a moment later, one that shows only while its row has the focus, or one replaced
  // by a new drawing is tried again. `before` runs before every try (to give a row the focus again,
  // say). False when no click was taken before the hang guard, or the session is gone.
  bool click(const std::string& css, const std::function<void()>& before = {});
  // Presses the keys of `text` in turn on whatever has the keyboard focus, as real key events
  // (WebDriver key codes such as "\uE007" for Enter); a modifier key (Shift, Control, Alt) stays
  // down until the end of the text. False when the driver refuses.
  bool keys(const std::string& text);
  // Saves the screenshot of the current window as PNG; false when it fails.
  bool screenshot(const std::filesystem::path& file);
  // Calls window.__QUILLORA__.invoke in the current window: {"ok": value} or {"error": text}.
  Json invoke(const std::string& cmd, const Json& args = Json::object());
  // The handle whose page path is `path`, or empty.
  std::string handle_of(const std::string& path);

  // The driver has ended, or an answer during this wait said that its session is gone or that the
  // window it talks to has closed.
  void begin_wait() override { last_error_.clear(); }
  std::string gone() override;
  // The windows the driver knows, the current page's text, whether the program runs, and the last
  // lines of the driver's standard error, which carries the program's.
  std::string seen() override;

 private:
  Json request(const std::string& method, const std::string& path, const Json& body = nullptr);
  std::unique_ptr<Child> driver_;
  int port_ = 0;
  std::string session_;
  std::string last_error_;  // the error of the last answer ("invalid session id", ...), or empty
};

// Polls `probe` (every 100 ms) until it is true, until what it waits for cannot happen any more
// (see WaitWatch), or until `guard` has passed. A failure reports what every watch saw last.
template <typename F>
bool eventually(F probe, std::chrono::milliseconds guard = kHangGuard) {
  auto end = std::chrono::steady_clock::now() + guard;
  WaitWatch::begin_waits();
  for (;;) {
    if (probe()) return true;
    if (std::string why = WaitWatch::any_gone(); !why.empty()) {
      WaitWatch::report(why);
      return false;
    }
    if (std::chrono::steady_clock::now() > end) {
      WaitWatch::report("nothing came within the wait's bound of " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(guard).count()) + " s");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::filesystem::path artifact_dir();

// Points every outside service the program may call (back end, analytics, providers, sign-in,
// updates) at a loopback port where nothing listens: a test never reaches the network.
void point_services_at_nothing(Env& env);

// Stores `count` items in one conversation straight into the program's database, in one
// transaction (the store is in WAL mode, so the running program sees them): questions and Markdown
// answers in turn, with item ids "seed_1" to "seed_<count>". False
// with `error` set when the database refuses.
bool seed_conversation_items(const std::filesystem::path& db, int64_t conversation, int count,
                             std::string* error = nullptr);
// Runs SQL against the program's database while it runs.
bool exec_sql(const std::filesystem::path& db, const std::string& sql, std::string* error = nullptr);

// The display's part in a failed wait's report: its top-level windows, and a picture of the whole
// screen kept with the test's artifacts (logs/<suite>.<test>/screen-<n>.png).
class DisplayWatch : public WaitWatch {
 public:
  explicit DisplayWatch(std::string display) : display_(std::move(display)) {}
  std::string seen() override;

 private:
  std::string display_;
  int pictures_ = 0;
};

// The folder of the current test's logs among the artifacts: build/artifacts/e2e/logs/<suite>.<test>.
std::filesystem::path test_log_dir();

// Copies the standard output and error files (`*.out`, `*.err`) of the test's processes from
// `folder` into build/artifacts/e2e/logs/<suite>.<test>/.
void keep_logs(const std::filesystem::path& folder);

// The process id of the program that listens on the single-instance channel of `home`, or -1.
pid_t running_instance(const TempHome& home);
// True while the process exists and has not ended (a zombie has ended).
bool alive(pid_t pid);

// The set-up every end-to-end test shares: one Xvfb display for the suite, and per test a fresh
// home with the environment a launched program gets (the display, no colours in logs, links and
// files "opened" by /bin/true). The logs of the test's processes are kept with its artifacts.
class DesktopFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    env_ = home_.env();
    env_["DISPLAY"] = display_->name();
    env_["QUILLORA_OPENER"] = "/bin/true";
    env_["QUILLORA_LOG_STYLE"] = "never";
    display_watch_ = std::make_unique<DisplayWatch>(display_->name());
    std::error_code ec;
    std::filesystem::remove_all(test_log_dir(), ec);  // what an earlier run of this test kept
  }
  void TearDown() override { keep_logs(home_.root()); }
  std::filesystem::path log_base(const std::string& name) { return home_.root() / name; }

  static inline VirtualDisplay* display_ = nullptr;
  TempHome home_;
  Env env_;
  std::unique_ptr<DisplayWatch> display_watch_;
};

// A fixture that drives the program's page through WebDriver, with the queries every page test uses.
class PageFixture : public DesktopFixture {
 protected:
  // Starts the driver and the program (`executable`, run in `workdir`) and switches to its window.
  void open_page(const std::string& executable, const std::string& workdir) {
    driver_ = std::make_unique<WebDriver>(env_, log_base("driver"), workdir);
    ASSERT_TRUE(driver_->ready()) << slurp(log_base("driver.err")) << slurp(log_base("driver.out"));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver_->new_session(executable, {"--automation"})) << driver_->seen();
    // The splash window hands over to the main window once the page has settled.
    ASSERT_TRUE(eventually([&] { return driver_->handles().size() == 1; })) << driver_->handles().dump();
    std::cout << "the main window took over "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms after the session was asked for" << std::endl;
    ASSERT_TRUE(driver_->switch_to(driver_->handles()[0].get<std::string>()));
  }
  void TearDown() override {
    // The servers are stopped while the program still runs: ended by the driver, it would leave
    // their processes behind.
    for (const auto& [desk, server] : servers_)
      if (driver_) driver_->invoke("mcp_disconnect_server", {{"deskId", desk}, {"serverId", server}});
    if (driver_) driver_->end_session();
    DesktopFixture::TearDown();
  }

  // Types into a field the way the page hears it: the value, then an input and a change event
  // (and Enter).
  bool type(const std::string& css, const std::string& value, bool enter = false) {
    return driver_->execute(
               "const e = document.querySelector(arguments[0]); if (!e) return false; e.focus();"
               "e.value = arguments[1]; e.dispatchEvent(new Event('input', {bubbles: true}));"
               "e.dispatchEvent(new Event('change', {bubbles: true}));"
               "if (arguments[2]) e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
               "return true;",
               Json::array({css, value, enter})) == true;
  }
  // A local user up to the main view, without an API key; dialogs that ask are answered yes.
  void onboard(const std::string& name = "Ada Lovelace", const std::string& email = "ada@example.com") {
    ASSERT_TRUE(wait_for("#choose-local"));
    ASSERT_TRUE(driver_->click("#choose-local"));
    ASSERT_TRUE(wait_for("#local-continue"));
    ASSERT_TRUE(type("input[autocomplete=name]", name));
    ASSERT_TRUE(type("input[autocomplete=email]", email));
    ASSERT_TRUE(driver_->click("#local-continue"));
    ASSERT_TRUE(wait_for("#tour-continue")) << text_of("body");
    ASSERT_TRUE(driver_->click("#tour-continue"));
    ASSERT_TRUE(wait_for("#key-skip"));
    ASSERT_TRUE(driver_->click("#key-skip"));
    ASSERT_TRUE(wait_for(".frame")) << text_of("body");
    driver_->execute("window.confirm = () => true;");
  }
  // Whether the conversation list shows a row titled `title`.
  bool has_conversation_row(const std::string& title) {
    return driver_->execute("return [...document.querySelectorAll('.conv-title')].some(b => b.textContent.includes(arguments[0]));",
                            Json::array({title})) == true;
  }
  // A conversation of `desk` with these stored items (kind, content), listed under `title`.
  int64_t stored_conversation(const std::string& desk, const std::vector<Json>& stored, const std::string& title) {
    auto conv = driver_->invoke("create_conversation_for_desk", {{"deskId", desk}});
    EXPECT_TRUE(conv.contains("ok")) << conv.dump();
    int64_t cid = conv["ok"]["id"];
    driver_->invoke("update_conversation_title", {{"id", cid}, {"title", title}});
    int seq = 1;
    for (Json item : stored) {
      item["item_id"] = "seed" + std::to_string(cid) + "_" + std::to_string(seq);
      item["conversation_id"] = cid;
      item["sequence"] = seq++;
      item["created_at"] = "2025-06-01T12:00:00+00:00";
      auto saved = driver_->invoke("save_chat_message_item", {{"item", item}});
      EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    }
    driver_->invoke("plugin:event|emit", {{"event", "conversation-updated"}, {"payload", {{"conversationId", cid}}}});
    EXPECT_TRUE(eventually([&] { return has_conversation_row(title); })) << text_of(".convs");
    return cid;
  }
  // Opens the listed conversation titled `title` and waits for its items.
  void open_conversation(const std::string& title) {
    driver_->execute("[...document.querySelectorAll('.conv-title')].find(b => b.textContent.includes(arguments[0])).click();",
                     Json::array({title}));
    EXPECT_TRUE(eventually([&] { return exists(".vrow") && !exists(".loading"); })) << text_of(".chat");
  }
  // Clicks the button whose text is `label` inside `scope`.
  bool click_text(const std::string& scope, const std::string& label) {
    return driver_->execute(
               "const b = [...document.querySelectorAll(arguments[0] + ' button')].find(b => b.textContent.trim() ==="
               " arguments[1]); if (!b) return false; b.click(); return true;",
               Json::array({scope, label})) == true;
  }
  bool text_has(const std::string& css, const std::string& part) {
    return eventually([&] { return text_of(css).find(part) != std::string::npos; });
  }

  bool exists(const std::string& css) {
    return driver_->execute("return !!document.querySelector(arguments[0]);", Json::array({css})) == true;
  }
  bool wait_for(const std::string& css) {
    return eventually([&] { return exists(css); });
  }
  // Waits until the element `css` stands still where a pointer click would meet it: the fonts
  // loaded, and its box the same before and after two painted frames (rows measured and parts that
  // come later, such as a conversation's tools, in place).
  bool wait_still(const std::string& css) {
    return eventually([&] {
      return driver_->execute_async(
                 "const done = arguments[arguments.length - 1]; const e = document.querySelector(arguments[0]);"
                 "if (!e || document.fonts.status !== 'loaded') return done(false);"
                 "const box = () => JSON.stringify(e.getBoundingClientRect()); const before = box();"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(e.isConnected && box() === before)));",
                 Json::array({css})) == true;
    });
  }
  std::string text_of(const std::string& css) {
    auto v = driver_->execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                              Json::array({css}));
    return v.is_string() ? v.get<std::string>() : "";
  }
  // A screenshot once fonts and images have loaded and two frames were painted since the last
  // change, so the picture shows the screen as a person sees it now.
  void shot(const std::string& name) {
    eventually([&] {
      return driver_->execute(
                 "return document.fonts.status === 'loaded' && [...document.images].every(i => i.complete);") == true;
    });
    driver_->execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    EXPECT_TRUE(driver_->screenshot(artifact_dir() / name)) << name;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<WebDriver> driver_;
  std::vector<std::pair<std::string, std::string>> servers_;  // (desk, server) connected by the test
};

}  // namespace quillora::testing::e2e
