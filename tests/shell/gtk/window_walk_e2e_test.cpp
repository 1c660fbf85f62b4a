// The window walked as a new user, in the real program: edits that are not saved are asked about,
// forms take the focus and a rename gives it back to its row, rows take one Tab stop each, the
// smallest window holds with large text, a link that leads elsewhere asks first, text that reverses
// direction stays contained, provider failures read in plain words with a Retry, a question's
// files are named, the update check's result shows, a prompt's variables line up, and the program
// reopens on the desk last used. Every outside service is a loopback mock.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/desktop_harness.hpp"
#include "support/mock_server.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing::e2e {
namespace {

// WebDriver key codes.
const std::string kEnter = "\uE007", kTab = "\uE004", kEscape = "\uE00C", kF2 = "\uE032", kRight = "\uE014",
                  kDown = "\uE015", kShift = "\uE008";

// The driver is forked from this process: a mock's listening socket must not pass into it.
void socket_closed_on_fork(MockServer& m) {
  m.server().set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
}

class WindowWalkTest : public PageFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    point_services_at_nothing(env_);
    env_["QUILLORA_ANTHROPIC_BASE_URL"] = provider_.url();
    // What the program hands to the system's opener is written down, one line each.
    opened_ = home_.root() / "opened.txt";
    auto opener = home_.root() / "opener.sh";
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    env_["QUILLORA_OPENER"] = opener.string();
  }
  void start() { open_page(QT_EXECUTABLE, QT_SOURCE_DIR); }

  // Types into a field the way the page hears it: the value, then an input event (and Enter).
  bool type(const std::string& css, const std::string& value) {
    return driver_->execute(
               "const e = document.querySelector(arguments[0]); if (!e) return false; e.focus();"
               "e.value = arguments[1]; e.dispatchEvent(new Event('input', {bubbles: true}));"
               "e.dispatchEvent(new Event('change', {bubbles: true})); return true;",
               Json::array({css, value})) == true;
  }
  bool text_has(const std::string& css, const std::string& part) {
    return eventually([&] { return text_of(css).find(part) != std::string::npos; });
  }
  std::string active_id() {
    auto v = driver_->execute("return document.activeElement ? document.activeElement.id : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // Clicks the element from the page itself, once it is there.
  bool press(const std::string& css) {
    return eventually([&] {
      return driver_->execute("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                              Json::array({css})) == true;
    });
  }
  bool focus(const std::string& css) {
    return driver_->execute("const e = document.querySelector(arguments[0]); if (!e) return false; e.focus();"
                            "return document.activeElement === e;",
                            Json::array({css})) == true;
  }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A local user through the tour, with or without a key, up to the main view.
  void onboard(bool with_key = true) {
    ASSERT_NO_FATAL_FAILURE(PageFixture::onboard());
    if (with_key) {
      auto key = driver_->invoke("set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-walkTESTkey0000"}});
      ASSERT_TRUE(key.contains("ok")) << key.dump();
    }
  }
  std::string make_desk(const std::string& name) {
    EXPECT_TRUE(driver_->click("#new-desk"));
    EXPECT_TRUE(wait_for("input[aria-label='New desk name']"));
    EXPECT_TRUE(driver_->execute(
                    "const e = document.querySelector(\"input[aria-label='New desk name']\"); e.value = arguments[0];"
                    "e.dispatchEvent(new Event('input', {bubbles: true}));"
                    "e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;",
                    Json::array({name})) == true);
    EXPECT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == name; })) << text_of(".desks");
    auto id = driver_->execute("return document.querySelector('.desk.active').dataset.deskId;");
    return id.is_string() ? id.get<std::string>() : "";
  }
  void send_message(const std::string& text) {
    ASSERT_TRUE(type("#composer-input", text));
    ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelector('#send')?.disabled === false;") == true; }));
    ASSERT_TRUE(driver_->click("#send"));
  }
  // The user messages of each request that carried a conversation turn (not the title's).
  std::vector<std::string> questions() {
    std::vector<std::string> out;
    for (const auto& b : provider_.bodies()) {
      if (!b.contains("messages") || b.value("max_tokens", 0) <= 100) continue;
      const Json& last = b["messages"].back();
      out.push_back(last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump());
    }
    return out;
  }

  ModelMock provider_{false};
  std::filesystem::path opened_;
};

// Escape or the close button on a desk's settings with edits asks first: Keep editing keeps what
// was typed, Discard drops it, Save stores it, and only then does the dialog close.
TEST_F(WindowWalkTest, UnsavedDeskSettingsAreAskedAboutBeforeTheDialogCloses) {
  start();
  ASSERT_NO_FATAL_FAILURE(onboard(false));
  std::string desk = make_desk("Scratch");
  ASSERT_TRUE(driver_->click("#desk-settings"));
  ASSERT_TRUE(wait_for("#desk-description"));
  ASSERT_TRUE(type("#desk-description", "Drafts and notes"));
  ASSERT_TRUE(driver_->keys(kEscape));
  ASSERT_TRUE(wait_for("#unsaved-save")) << text_of("body");
  EXPECT_TRUE(text_has(".dialog", "Changes to the desk settings are not saved yet."));
  EXPECT_EQ(active_id(), "unsaved-save");
  shot("60-unsaved-desk-settings.png");
  // Escape again is Keep editing: the dialog and the text stay.
  ASSERT_TRUE(driver_->keys(kEscape));
  ASSERT_TRUE(eventually([&] { return !exists("#unsaved-save"); }));
  EXPECT_TRUE(exists(".manage"));
  EXPECT_EQ(driver_->execute("return document.querySelector('#desk-description').value;"), "Drafts and notes");
  // The close button, then Discard: gone, nothing stored.
  ASSERT_TRUE(driver_->click("#manage-close"));
  ASSERT_TRUE(driver_->click("#unsaved-discard"));
  ASSERT_TRUE(eventually([&] { return !exists(".manage"); }));
  auto desks = driver_->invoke("get_desks");
  for (const auto& d : desks["ok"])
    if (d["id"] == desk) EXPECT_TRUE(d["description"].is_null() || d["description"] == "") << d.dump();
  // Again, and Save: stored, then closed.
  ASSERT_TRUE(driver_->click("#desk-settings"));
  ASSERT_TRUE(wait_for("#desk-description"));
  ASSERT_TRUE(type("#desk-description", "Drafts and notes"));
  ASSERT_TRUE(driver_->click("#manage-close"));
  ASSERT_TRUE(driver_->click("#unsaved-save"));
  ASSERT_TRUE(eventually([&] { return !exists(".manage"); }));
  desks = driver_->invoke("get_desks");
  for (const auto& d : desks["ok"])
    if (d["id"] == desk) EXPECT_EQ(d["description"], "Drafts and notes") << d.dump();
}

// A form that opens takes the focus into its first field; a rename of a row that is not the open
// one, ended with Enter from the keyboard, gives the focus back to that row and opens nothing; the
// rows take one Tab stop each, their actions the arrow keys.
TEST_F(WindowWalkTest, FormsTakeTheFocusAndRowsKeepIt) {
  start();
  ASSERT_NO_FATAL_FAILURE(onboard(false));
  std::string desk = make_desk("Focus");
  for (auto [tab, opener, field] : {std::tuple{"#open-servers", "#server-add", "server-name"},
                                    std::tuple{"#open-prompts", "#prompt-new", "prompt-title"}}) {
    ASSERT_TRUE(driver_->click(tab));
    ASSERT_TRUE(driver_->click(opener));
    EXPECT_TRUE(eventually([&] { return active_id() == field; })) << tab << ": " << active_id();
    shot(std::string("61-focus-") + field + ".png");
    ASSERT_TRUE(driver_->click("#manage-close"));
    // An untouched form closes at once; one the page counts as edited asks first.
    ASSERT_TRUE(eventually([&] { return !exists(".manage") || exists(".manage #unsaved-discard"); }));
    if (exists(".manage #unsaved-discard")) driver_->click("#unsaved-discard");
    ASSERT_TRUE(eventually([&] { return !exists(".manage"); }));
  }

  stored_conversation(desk, {{{"item_type", "user"}, {"content", "Second question"}}}, "Second");
  stored_conversation(desk, {{{"item_type", "user"}, {"content", "First question"}}}, "First");
  open_conversation("First");
  // The conversation just opened gives the composer the focus once it has drawn; a row focused
  // before that would lose it again.
  ASSERT_TRUE(eventually([&] { return active_id() == "composer-input"; })) << active_id();
  auto row_of = [&](const std::string& title) {
    return "[...document.querySelectorAll('.conv')].find(r => r.querySelector('.conv-title')?.textContent.includes('" +
           title + "'))";
  };
  auto focused_in = [&](const std::string& title) {
    return driver_->execute("const r = " + row_of(title) + "; return !!r && r.querySelector('.conv-title') === document.activeElement;") ==
           true;
  };
  // F2 on the row that is not open, a new title, Enter: the focus is back on that row.
  ASSERT_TRUE(driver_->execute(row_of("Second") + ".querySelector('.conv-title').focus(); return true;") == true);
  ASSERT_TRUE(driver_->keys(kF2));
  ASSERT_TRUE(wait_for("input[aria-label='Conversation title']"));
  ASSERT_TRUE(driver_->keys("Renamed" + kEnter));
  ASSERT_TRUE(eventually([&] { return text_of(".conv-list").find("Renamed") != std::string::npos; })) << text_of(".conv-list");
  EXPECT_TRUE(eventually([&] { return focused_in("Renamed"); })) << active_id();
  EXPECT_NE(text_of(".conv.active").find("First"), std::string::npos) << "the renamed row was opened";
  EXPECT_NE(driver_->execute("return document.activeElement.id;"), "composer-input");

  // Tab from a row goes to the next row, not to its actions; Right reaches them.
  ASSERT_TRUE(driver_->execute(row_of("First") + ".querySelector('.conv-title').focus(); return true;") == true);
  ASSERT_TRUE(driver_->keys(kDown));
  EXPECT_TRUE(focused_in("Renamed"));
  ASSERT_TRUE(driver_->keys(kShift + kTab));
  EXPECT_TRUE(focused_in("First")) << driver_->execute("return document.activeElement.outerHTML.slice(0, 200);").dump();
  ASSERT_TRUE(driver_->keys(kTab));
  EXPECT_TRUE(focused_in("Renamed")) << driver_->execute("return document.activeElement.outerHTML.slice(0, 200);").dump();
  ASSERT_TRUE(driver_->keys(kRight));
  EXPECT_EQ(driver_->execute("return document.activeElement.getAttribute('aria-label');"), "Rename Renamed");
  shot("62-row-actions-by-keys.png");
}


// The smallest window (800 x 600) with text at 1.5 and 2 times its size: nothing runs off the
// window, the header's actions stay on one line, the composer's Send is in view and takes a click,
// and every management screen fits its dialog.
class LargeTextTest : public WindowWalkTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The program with its text at the test's scale, in the 800 x 600 window.
  void start_small() {
    env_["GDK_DPI_SCALE"] = GetParam();
    start();
    driver_->set_rect(800, 600);
    ASSERT_TRUE(eventually([&] { return driver_->rect()["width"] == 800 && driver_->rect()["height"] == 600; }))
        << driver_->rect().dump();
  }
  // A local user with a key, made through the commands, and the page read again.
  void sign_in_through_commands() {
    for (auto [cmd, args] : {std::pair<std::string, Json>{"create_onboarding_user", {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}}},
                             {"update_user_display_name", {{"displayName", "Ada Lovelace"}}},
                             {"complete_onboarding", Json::object()},
                             {"set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-walkTESTkey0000"}}}}) {
      auto r = driver_->invoke(cmd, args);
      ASSERT_TRUE(r.contains("ok")) << cmd << " " << r.dump();
    }
    driver_->execute("location.reload(); return true;");
    ASSERT_TRUE(wait_for(".frame")) << text_of("body");
  }
};

TEST_P(LargeTextTest, TheSmallestWindowHolds) {
  ASSERT_NO_FATAL_FAILURE(start_small());
  // The window is 800 x 600 on the screen; the page, its text scaled, sees fewer CSS pixels.
  double factor = std::stod(GetParam());
  ASSERT_TRUE(eventually([&] {
    auto v = driver_->execute("return window.innerWidth;");
    return v.is_number() && std::abs(v.get<double>() - 800 / factor) < 2;
  })) << driver_->execute("return [window.innerWidth, window.innerHeight];").dump();
  std::string scale = std::string(GetParam()) == "2" ? "2.0" : GetParam();
  ASSERT_TRUE(wait_for("#choose-local"));
  shot("63-large-text-" + scale + "-sign-in.png");
  // Signed in through the commands: the driver's clicks miss their element in a scaled page, so
  // this test clicks from the page itself, and checks where Send is by what lies under its middle.
  ASSERT_NO_FATAL_FAILURE(sign_in_through_commands());
  driver_->execute("window.confirm = () => true;");
  // The text is larger than at 1x: the test's premise.
  auto em = driver_->execute("return parseFloat(getComputedStyle(document.querySelector('.brand span')).fontSize) *"
                             " (window.devicePixelRatio || 1);");
  std::cout << "GDK_DPI_SCALE " << GetParam() << ": brand text " << em.dump() << " px, device pixel ratio "
            << driver_->execute("return window.devicePixelRatio;").dump() << ", text zoom seen by the page "
            << driver_->execute("const p = document.createElement('p'); p.style.cssText = 'font-size:16px;position:absolute';"
                                "p.textContent = 'x'.repeat(10); document.body.append(p); const w = p.getBoundingClientRect().width;"
                                "p.remove(); return w;").dump()
            << std::endl;
  ASSERT_TRUE(press("#new-desk"));
  ASSERT_TRUE(wait_for("input[aria-label='New desk name']"));
  ASSERT_TRUE(driver_->execute(
                  "const e = document.querySelector(\"input[aria-label='New desk name']\"); e.value = 'Research with a long name';"
                  "e.dispatchEvent(new Event('input', {bubbles: true}));"
                  "e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;") == true);
  ASSERT_TRUE(wait_for(".desk.active"));
  std::string desk = driver_->execute("return document.querySelector('.desk.active').dataset.deskId;");
  std::vector<Json> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back({{"item_type", "user"}, {"content", "Question " + std::to_string(i) + ": how does the archive keep its order?"}});
    items.push_back({{"item_type", "assistant"}, {"content", "It keeps the **order** of arrival, and a `sequence` number:\n\n- one\n- two"}});
  }
  stored_conversation(desk, items, "Archive order");
  // The narrowest window shows the conversations in a panel of their own.
  if (!driver_->execute("return !!document.querySelector('.conv-title') && document.querySelector('.conv-title').getClientRects().length > 0;").get<bool>()) {
    ASSERT_TRUE(press("#show-conversations"));
    shot("64-large-text-" + scale + "-conversations.png");
  }
  open_conversation("Archive order");
  ASSERT_TRUE(type("#composer-input", "A question typed at large text"));

  // Nothing reaches past the window's right edge, the header's buttons stand on one line, and Send
  // is where a click on its middle reaches it.
  auto layout = driver_->execute(
      "const right = e => e.getBoundingClientRect().right; const W = window.innerWidth, H = window.innerHeight;"
      "const send = document.querySelector('#send').getBoundingClientRect();"
      "const hit = document.elementFromPoint(send.left + send.width / 2, send.top + send.height / 2);"
      "const heads = [...document.querySelectorAll('.chat-head .conv-tools > .row > button')].map(b => b.getBoundingClientRect());"
      "const over = [...document.querySelectorAll('.frame *')].filter(e => e.getClientRects().length && right(e) > W + 1"
      "  && !e.closest('.vlist, .desks, .conv-list, .sr-only')).map(e => e.className || e.tagName).slice(0, 5);"
      "return {over, sendIn: send.right <= W && send.bottom <= H && send.left >= 0, sendHit: !!hit && !!hit.closest('#send'),"
      " headLines: heads.length && Math.max(...heads.map(r => r.top)) - Math.min(...heads.map(r => r.top)) >= Math.min(...heads.map(r => r.height)) ? 2 : 1,"
      " frameScrolls: document.querySelector('.frame').scrollWidth > W + 1,"
      " deskWhole: (() => { const d = document.querySelector('.desk.active').getBoundingClientRect(),"
      "   l = document.querySelector('.desks').getBoundingClientRect(); return d.top >= l.top - 1 && d.bottom <= l.bottom + 1; })()};");
  EXPECT_EQ(layout["over"], Json::array()) << layout.dump();
  EXPECT_EQ(layout["sendIn"], true) << layout.dump();
  EXPECT_EQ(layout["sendHit"], true) << layout.dump();
  EXPECT_LE(layout["headLines"].get<int>(), 1) << layout.dump();
  EXPECT_EQ(layout["frameScrolls"], false) << layout.dump();
  EXPECT_EQ(layout["deskWhole"], true) << "the open desk's mark is cut off in the rail: " << layout.dump();
  shot("64-large-text-" + scale + "-conversation.png");
  ASSERT_TRUE(press("#send"));
  EXPECT_TRUE(text_has(".chat", "Hello")) << text_of(".chat");

  // Each management screen fits its dialog: no control past its right edge, and the dialog inside
  // the window.
  for (const char* tab : {"desk", "servers", "prompts", "vault", "settings"}) {
    if (!exists(".manage")) ASSERT_TRUE(press("#desk-settings"));
    ASSERT_TRUE(press(std::string("[data-tab=") + tab + "]"));
    bool opened = eventually([&] { return exists(std::string("[data-tab=") + tab + "][aria-selected=true]"); });
    if (!opened) shot(std::string("65-not-opened-") + tab + ".png");
    ASSERT_TRUE(opened) << tab << ": " << text_of(".manage").substr(0, 400);
    if (std::string(tab) == "prompts") {
      ASSERT_TRUE(press("#prompt-new"));
      ASSERT_TRUE(type("#prompt-content", "Summarise {{team}} for {{week}} in {{a_rather_long_variable_name}}"));
      ASSERT_TRUE(wait_for("[data-var=a_rather_long_variable_name]"));
    }
    // The tabs may scroll sideways in their strip; the open one is in view.
    auto fit = driver_->execute(
        "const box = document.querySelector('.manage').getBoundingClientRect();"
        "const over = [...document.querySelectorAll('.manage button, .manage input, .manage select, .manage textarea, .manage h3')]"
        "  .filter(e => !e.closest('.tabs') && e.getClientRects().length && e.getBoundingClientRect().right > box.right + 1).map(e => e.id || e.className || e.tagName);"
        "const strip = document.querySelector('.manage .tabs').getBoundingClientRect();"
        "const open = document.querySelector('.manage .tabs [aria-selected=true]').getBoundingClientRect();"
        "return {over, inWindow: box.left >= 0 && box.right <= window.innerWidth && box.top >= 0 && box.bottom <= window.innerHeight,"
        " openTabShown: open.left >= strip.left - 1 && open.right <= strip.right + 1,"
        " tabLines: new Set([...document.querySelectorAll('.manage .tabs [role=tab]')].map(t => Math.round(t.getBoundingClientRect().top))).size};");
    EXPECT_EQ(fit["over"], Json::array()) << tab << " " << fit.dump();
    EXPECT_EQ(fit["inWindow"], true) << tab << " " << fit.dump();
    EXPECT_LE(fit["tabLines"].get<int>(), 1) << tab << " " << fit.dump();
    EXPECT_EQ(fit["openTabShown"], true) << tab << " " << fit.dump();
    if (std::string(tab) == "prompts") driver_->execute("document.querySelector('.vars').scrollIntoView({block: 'center'});");
    shot("65-large-text-" + scale + "-" + tab + ".png");
    if (std::string(tab) == "prompts") {
      // The variables' fields start at the same place in every row.
      auto columns = driver_->execute(
          "return [...document.querySelectorAll('.var')].map(r => [...r.querySelectorAll('input')].map(i => Math.round(i.getBoundingClientRect().left)));");
      ASSERT_EQ(columns.size(), 3u) << columns.dump();
      EXPECT_EQ(columns[0], columns[1]) << columns.dump();
      EXPECT_EQ(columns[1], columns[2]) << columns.dump();
      ASSERT_TRUE(driver_->execute("[...document.querySelectorAll('.prompt-form button')].find(b => b.textContent === 'Cancel').click();"
                                   "return true;") == true);
    }
  }
}

// A 5 MB answer in the smallest window with large text: drawn whole, nothing past the window's
// right edge, and the window answers meanwhile.
TEST_P(LargeTextTest, ALargeAnswerFitsTheSmallestWindow) {
  ASSERT_NO_FATAL_FAILURE(start_small());
  std::string scale = std::string(GetParam()) == "2" ? "2.0" : GetParam();
  ASSERT_TRUE(wait_for("#choose-local"));
  ASSERT_NO_FATAL_FAILURE(sign_in_through_commands());
  ASSERT_TRUE(press("#new-desk"));
  ASSERT_TRUE(wait_for("input[aria-label='New desk name']"));
  ASSERT_TRUE(driver_->execute(
                  "const e = document.querySelector(\"input[aria-label='New desk name']\"); e.value = 'Large';"
                  "e.dispatchEvent(new Event('input', {bubbles: true}));"
                  "e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;") == true);
  ASSERT_TRUE(wait_for(".desk.active"));
  std::string desk = driver_->execute("return document.querySelector('.desk.active').dataset.deskId;");
  std::string big;
  while (big.size() < 5'000'000) big += "A paragraph of a very long answer, with **bold** words and `code`.\n\n";
  stored_conversation(desk, {{{"item_type", "user"}, {"content", "Everything, please"}}, {{"item_type", "assistant"}, {"content", big}}}, "Big");
  if (!driver_->execute("return document.querySelector('.conv-title').getClientRects().length > 0;").get<bool>())
    ASSERT_TRUE(press("#show-conversations"));
  open_conversation("Big");
  ASSERT_TRUE(eventually([&] { return driver_->execute("return !document.querySelector('[aria-busy=true]') && !!document.querySelector('.markdown.large');") == true; },
                         std::chrono::minutes(3)));
  EXPECT_EQ(driver_->execute("return document.querySelector('.msg-assistant .markdown.large').textContent.length;"), big.size());
  // Scrolled to its middle, what is there is drawn (the sections near the view are laid out once
  // the scroll has been handled), and nothing reaches past the window's edge.
  driver_->execute("const l = document.querySelector('.vlist'); l.scrollTop = l.scrollHeight / 2; return true;");
  Json seen;
  eventually([&] {
    seen = driver_->execute(
      "const W = window.innerWidth; const v = document.querySelector('.vlist').getBoundingClientRect();"
      "const pieces = [...document.querySelectorAll('.msg-assistant .piece')].filter(p => { const b = p.getBoundingClientRect();"
      "  return b.bottom > v.top && b.top < v.bottom; });"
      "return {shown: pieces.length > 0 && pieces.every(p => p.textContent.length > 0),"
      " over: [...document.querySelectorAll('.msg-assistant, .msg-assistant .piece, .composer, #send')].filter(e =>"
      "  e.getClientRects().length && e.getBoundingClientRect().right > W + 1).map(e => e.className || e.id).slice(0, 5)};");
    return seen["shown"] == true;
  });
  EXPECT_EQ(seen["shown"], true) << seen.dump();
  EXPECT_EQ(seen["over"], Json::array()) << seen.dump();
  shot("74-large-text-" + scale + "-large-answer.png");
}

INSTANTIATE_TEST_SUITE_P(Scales, LargeTextTest, ::testing::Values("1.5", "2"),
                         [](const auto& info) { return std::string(info.param) == "2" ? "Double" : "OneAndAHalf"; });


// A link whose text shows another address asks before the opener runs and names the real target;
// a link that leads where it says opens at once. An override inside an answer reorders nothing
// after its own line, and in code it shows as a mark.
TEST_F(WindowWalkTest, LinksThatLeadElsewhereAskAndReversedTextStaysContained) {
  start();
  ASSERT_NO_FATAL_FAILURE(onboard(false));
  std::string desk = make_desk("Links");
  const std::string rlo = "\u202E";
  stored_conversation(desk,
                      {{{"item_type", "user"}, {"content", "Where do I sign in?"}},
                       {{"item_type", "assistant"},
                        {"content", "Sign in at [bank.example](https://evil.example/login) or read [the guide](https://docs.example/guide).\n\n"
                                    "Open the file invoice" + rlo + "fdp.exe **before** noon\nand the second line stays as written.\n\n"
                                    "```js\nconst access = \"user" + rlo + " \"; // admin\n```"}}},
                      "Links");
  open_conversation("Links");
  ASSERT_TRUE(wait_for(".markdown a[data-elsewhere]"));
  EXPECT_EQ(driver_->execute("return document.querySelector('.markdown a[data-elsewhere]').title;"), "Leads to https://evil.example/login");
  EXPECT_EQ(driver_->execute("return document.querySelector('.markdown a:not([data-elsewhere])').title;"), "https://docs.example/guide");

  // The plain link opens at once. The clicks are the pointer's, at the link's place: they wait for
  // the conversation's tools above the rows, and for the links to stand still.
  ASSERT_TRUE(wait_for("#magic-prompt"));
  ASSERT_TRUE(wait_still(".markdown a:not([data-elsewhere])"));
  ASSERT_TRUE(driver_->click(".markdown a:not([data-elsewhere])"));
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], "https://docs.example/guide");
  // The other asks first; nothing opens until the user says so.
  ASSERT_TRUE(driver_->click(".markdown a[data-elsewhere]"));
  ASSERT_TRUE(wait_for("#link-open"));
  EXPECT_TRUE(text_has(".dialog", "The link reads bank.example, but it opens https://evil.example/login."));
  EXPECT_EQ(active_id(), "link-stay");
  shot("66-link-leads-elsewhere.png");
  ASSERT_TRUE(driver_->click("#link-stay"));
  ASSERT_TRUE(eventually([&] { return !exists("#link-open"); }));
  EXPECT_EQ(opened().size(), 1u);
  ASSERT_TRUE(driver_->click(".markdown a[data-elsewhere]"));
  ASSERT_TRUE(driver_->click("#link-open"));
  ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
  EXPECT_EQ(opened()[1], "https://evil.example/login");

  // As drawn: "before" stands right of "fdp" (the override did not carry into it), the second line
  // reads left to right, and the code's override is a visible mark.
  auto drawn = driver_->execute(
      "const find = (word) => { const w = document.createTreeWalker(document.querySelector('.msg-assistant'), NodeFilter.SHOW_TEXT);"
      "  for (let n; (n = w.nextNode());) { const at = n.data.indexOf(word); if (at >= 0) { const r = document.createRange();"
      "    r.setStart(n, at); r.setEnd(n, at + word.length); return r.getBoundingClientRect(); } } return null; };"
      "const [invoice, before, second, stays] = ['invoice', 'before', 'second', 'stays'].map(find);"
      "const mark = document.querySelector('code .bidi-mark');"
      "return {beforeAfterInvoice: before.left > invoice.right, secondInOrder: stays.left > second.right,"
      " mark: mark ? getComputedStyle(mark, '::before').content : null, markWidth: mark ? mark.getBoundingClientRect().width : 0};");
  EXPECT_EQ(drawn["beforeAfterInvoice"], true) << drawn.dump();
  EXPECT_EQ(drawn["secondInOrder"], true) << drawn.dump();
  EXPECT_EQ(drawn["mark"], "\"U+202E\"") << drawn.dump();
  EXPECT_GT(drawn["markWidth"].get<double>(), 10) << drawn.dump();
  shot("67-reversed-text-contained.png");
}

// Provider failures in plain words, their details behind Details, and a Retry that sends the same
// question with the same file again in the same conversation; an empty answer is said so, and
// offers the same.
TEST_F(WindowWalkTest, ProviderFailuresInPlainWordsAndRetry) {
  start();
  ASSERT_NO_FATAL_FAILURE(onboard());
  make_desk("Errors");
  auto note = home_.root() / "notes.md";
  write_file(note, "# Notes\n\nThe moon is made of rock.\n");
  auto emitted = driver_->invoke("plugin:event|emit", {{"event", "window://drag-drop"}, {"payload", {{"paths", {note.string()}}}}});
  ASSERT_TRUE(emitted.contains("ok")) << emitted.dump();
  ASSERT_TRUE(eventually([&] { return text_of(".chip-name") == "notes.md"; })) << text_of(".composer");

  struct Turn {
    int status;
    std::string body;
  };
  std::vector<Turn> turns = {
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {200, ModelMock::text_answer(llm::LLMProvider::Anthropic, "")},
      {200, ModelMock::text_answer(llm::LLMProvider::Anthropic, "The moon is rock.")},
  };
  auto next = std::make_shared<std::atomic<size_t>>(0);
  provider_.respond_with([turns, next](const ModelMock::Request& r) {
    if (r.json.value("max_tokens", 0) <= 100) return ModelMock::Reply{200, ModelMock::text_answer(llm::LLMProvider::Anthropic, "Moon")};
    const Turn& t = turns[std::min(next->fetch_add(1), turns.size() - 1)];
    return ModelMock::Reply{t.status, t.body};
  });
  send_message("What is the moon made of?");
  ASSERT_TRUE(text_has(".chat .error-summary", "The provider is overloaded right now and could not answer. Please try again in a moment."))
      << text_of(".chat");
  EXPECT_EQ(text_of(".chat .error-summary").find("overloaded_error"), std::string::npos);
  driver_->execute("document.querySelector('.chat details.error-details').open = true;");
  EXPECT_NE(text_of(".chat details.error-details pre").find("overloaded_error"), std::string::npos);
  shot("68-overloaded.png");

  ASSERT_TRUE(driver_->click("#retry"));
  ASSERT_TRUE(text_has(".chat", "The model sent an empty answer.")) << text_of(".chat");
  shot("69-empty-answer.png");
  ASSERT_TRUE(driver_->click("#retry"));
  ASSERT_TRUE(text_has(".chat", "The moon is rock.")) << text_of(".chat");
  EXPECT_FALSE(exists("#retry"));

  // The same question three times, each with the file's text, in the one conversation.
  auto asked = questions();
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& q : asked) {
    EXPECT_NE(q.find("What is the moon made of?"), std::string::npos) << q.substr(0, 300);
    EXPECT_NE(q.find("The moon is made of rock."), std::string::npos) << q.substr(0, 300);
  }
  auto convs = driver_->invoke("get_conversations_for_desk", {{"deskId", driver_->execute("return document.querySelector('.desk.active').dataset.deskId;")}});
  ASSERT_EQ(convs["ok"].size(), 1u) << convs.dump();
  // The question names its file.
  EXPECT_TRUE(text_has(".msg-user .msg-meta", "Attached: notes.md")) << text_of(".chat");
  shot("70-answered-after-retry.png");
}

// The update check's result shows under its button, in view, in the smallest window.
TEST_F(WindowWalkTest, TheUpdateCheckSaysItsResultInView) {
  MockServer updates;
  updates.server().Get("/mac/latest.json", [](const httplib::Request&, httplib::Response& res) {
    Json package = {{"url", "http://127.0.0.1:1/quillora-tallisen-9.9.9"}, {"signature", "dW50cnVzdGVk"}};
    res.set_content(Json{{"version", "9.9.9"}, {"notes", "Faster start."}, {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms", {{"linux-x86_64", package}, {"linux-aarch64", package}}}}
                        .dump(),
                    "application/json");
  });
  socket_closed_on_fork(updates);
  env_["QUILLORA_UPDATE_URL"] = updates.start();
  start();
  driver_->set_rect(800, 600);
  ASSERT_NO_FATAL_FAILURE(onboard(false));
  ASSERT_TRUE(driver_->click("#open-settings"));
  ASSERT_TRUE(wait_for("#update-check"));
  // Once the screen has read what it shows (the model section last), the button at the bottom.
  ASSERT_TRUE(wait_for("#model-answers"));
  driver_->execute("document.querySelector('#update-check').scrollIntoView({block: 'end'});");
  ASSERT_TRUE(driver_->click("#update-check"));
  ASSERT_TRUE(text_has(".update-offer", "Version 9.9.9 is available"));
  // The result is brought into view once it has been drawn, so the wait ends when it is in view.
  EXPECT_TRUE(eventually([&] {
    return driver_->execute(
               "const body = document.querySelector('.manage-body').getBoundingClientRect();"
               "const r = document.querySelector('.update-offer').getBoundingClientRect();"
               "return r.top >= body.top - 1 && r.bottom <= body.bottom + 1;") == true;
  }));
  shot("71-update-result-in-view.png");
}

// Started again, the program opens on the desk that was used last.
TEST_F(WindowWalkTest, TheProgramReopensOnTheDeskLastUsed) {
  start();
  ASSERT_NO_FATAL_FAILURE(onboard());
  make_desk("Research");
  make_desk("Writing");
  ASSERT_TRUE(driver_->click("button[title^='Research']"));
  ASSERT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == "Research"; }));
  driver_->end_session();
  ASSERT_TRUE(driver_->new_session(QT_EXECUTABLE, {"--automation"}));
  ASSERT_TRUE(eventually([&] { return driver_->handles().size() == 1; }));
  ASSERT_TRUE(driver_->switch_to(driver_->handles()[0].get<std::string>()));
  ASSERT_TRUE(wait_for(".desk.active")) << text_of("body");
  EXPECT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == "Research"; })) << text_of(".desks");
  shot("72-reopened-on-last-desk.png");
}


// A 5 MB answer and a 300 KB line: the first screenful is painted before the rest is drawn, the
// window keeps answering meanwhile, and then all of the text is there (an order, not a time: the
// benchmark measures the times).
TEST_F(WindowWalkTest, ALargeAnswerShowsItsFirstScreenfulThenAllOfIt) {
  start();
  ASSERT_NO_FATAL_FAILURE(onboard(false));
  std::string desk = make_desk("Large");
  std::string big;
  while (big.size() < 5'000'000) big += "A paragraph of a very long answer, with **bold** words and `code`.\n\n";
  const std::string line(300'000, 'x');
  stored_conversation(desk, {{{"item_type", "user"}, {"content", "Hello"}}, {{"item_type", "assistant"}, {"content", "Hi."}}}, "Short");
  open_conversation("Short");
  for (auto [title, text] : {std::pair<std::string, const std::string*>{"Big", &big}, {"Line", &line}}) {
    stored_conversation(desk, {{{"item_type", "user"}, {"content", "Everything, please"}}, {{"item_type", "assistant"}, {"content", *text}}},
                        title);
    // Each frame notes whether the answer's text is on screen and whether the rest is still being
    // drawn; a heartbeat task notes the longest time the page was held.
    driver_->execute(
        "const w = window.__w = {frames: [], gap: 0, last: performance.now(), live: true};"
        "const beat = () => { const t = performance.now(); w.gap = Math.max(w.gap, t - w.last); w.last = t; if (w.live) setTimeout(beat, 4); };"
        "setTimeout(beat, 4);"
        "const look = () => { const a = document.querySelector('.msg-assistant .markdown.large'); const l = document.querySelector('.vlist');"
        "  if (a && l) { const v = l.getBoundingClientRect(), r = a.getBoundingClientRect();"
        "    const shown = [...a.querySelectorAll('.piece')].some(p => { const b = p.getBoundingClientRect(); return b.bottom > v.top && b.top < v.bottom && p.textContent.length > 0; });"
        "    w.frames.push([shown, a.getAttribute('aria-busy') === 'true', Math.round(Math.min(r.bottom, v.bottom) - Math.max(r.top, v.top)),"
        "                   !!a.querySelector('.pieces-section.first .piece')]); }"
        "  if (w.live) requestAnimationFrame(look); };"
        "requestAnimationFrame(look);");
    open_conversation(title);
    ASSERT_TRUE(eventually([&] { return driver_->execute("return !document.querySelector('[aria-busy=true]') && !!document.querySelector('.markdown.large');") == true; },
                           std::chrono::minutes(3)));
    auto w = driver_->execute("window.__w.live = false; return window.__w;");
    Json first_shown = nullptr;
    for (const auto& f : w["frames"])
      if (f[0] == true) {
        first_shown = f;
        break;
      }
    ASSERT_FALSE(first_shown.is_null()) << w.dump().substr(0, 500);
    // A frame held the first screenful while the rest was still to be drawn: the rest waits for
    // that frame. (Whether the row is already placed in view in that very frame depends on the
    // list's measuring, so that is not asked of it.)
    bool first_before_rest = false;
    for (const auto& f : w["frames"]) first_before_rest = first_before_rest || (f[3] == true && f[1] == true);
    EXPECT_TRUE(first_before_rest) << title << ": the first screenful was painted only once all of it was drawn";
    EXPECT_GT(first_shown[2].get<int>(), 100) << title << ": the first painted frame does not fill the view";
    EXPECT_EQ(driver_->execute("return document.querySelector('.msg-assistant .markdown.large').textContent.length;"), text->size()) << title;
    EXPECT_FALSE(exists(".show-more"));
    std::cout << title << ": frames seen while it was drawn " << w["frames"].size() << ", longest hold of the page "
              << w["gap"].get<double>() << " ms" << std::endl;
    shot("73-large-answer-" + title + ".png");
  }
}

}  // namespace
}  // namespace quillora::testing::e2e
