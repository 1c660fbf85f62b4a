// The window as a new user meets it, in the real program: coming back as a known local user and a
// sign-in link that asks first; a desk's settings kept whole; previews and avatars that show;
// large answers that never hold the window up; a long conversation sent within its budget; long
// provider errors that stay readable; a server edit that keeps its arguments; task lists and
// aligned tables; and hostile content that stays inert. Every outside service is a loopback mock.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "support/desktop_harness.hpp"
#include "support/mock_server.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

// Last: the X headers define macros (None, Status, Success, ...) that the others use as names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillora::testing::e2e {
namespace {

// Keyboard and pointer input as a person gives it, for the native windows the driver cannot reach
// (the file chooser, a drag from another program).
class FakeInput {
 public:
  explicit FakeInput(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~FakeInput() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // Gives the top-level window `id` (as xwininfo writes it) the keyboard focus.
  void focus(const std::string& id) {
    Window w = std::stoul(id, nullptr, 16);
    XRaiseWindow(d_, w);
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void key(KeySym sym, bool shift = false, bool control = false) {
    KeyCode code = XKeysymToKeycode(d_, sym);
    KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L);
    KeyCode control_code = XKeysymToKeycode(d_, XK_Control_L);
    if (control) XTestFakeKeyEvent(d_, control_code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(d_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d_, shift_code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(d_, control_code, False, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void button(bool down) {
    XTestFakeButtonEvent(d_, 1, down ? True : False, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Drags with the first button from one point to another, in small steps as a hand does.
  void drag(int x0, int y0, int x1, int y1) {
    move(x0, y0);
    button(true);
    for (int i = 1; i <= 30; ++i) move(x0 + (x1 - x0) * i / 30, y0 + (y1 - y0) * i / 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    button(false);
  }
  // Whether the keyboard focus lies in the top-level window `id` (as xwininfo writes it).
  bool focused(const std::string& id) {
    Window want = std::stoul(id, nullptr, 16);
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    while (w != 0 && w != PointerRoot && w != want) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    return w == want;
  }
  // Keys and text for the window `id` only: each key goes only while that window has the focus, so
  // that nothing meant for a dialog lands in the window behind it once the dialog has closed.
  // False once the focus has left it.
  bool key_to(const std::string& id, KeySym sym, bool shift = false, bool control = false) {
    if (!focused(id)) return false;
    key(sym, shift, control);
    return true;
  }
  bool type_to(const std::string& id, const std::string& text) {
    for (unsigned char c : text) {
      if (!focused(id)) return false;
      type_char(c);
    }
    return true;
  }

 private:
  void type_char(unsigned char c) {
    KeySym sym = c;  // Latin-1 keysyms are their character codes
    KeyCode code = XKeysymToKeycode(d_, sym);
    bool shift = XkbKeycodeToKeysym(d_, code, 0, 0) != sym;
    key(sym, shift);
  }
  Display* d_;
};

// The driver is forked from this process: a mock's listening socket must not pass into it.
void closed_on_fork(MockServer& m) {
  m.server().set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
}

// The avatar service: an SVG picture for every seed, the requests counted.
class AvatarMock {
 public:
  AvatarMock() {
    server_.server().Get(R"(/7\.x/avataaars/svg)", [this](const httplib::Request&, httplib::Response& res) {
      ++served_;
      res.set_content(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
                      R"(<circle cx="32" cy="32" r="30" fill="#e8a317"/><circle cx="22" cy="26" r="4"/>)"
                      R"(<circle cx="42" cy="26" r="4"/><path d="M18 42 Q32 54 46 42" stroke="#000" stroke-width="3" fill="none"/></svg>)",
                      "image/svg+xml");
    });
    closed_on_fork(server_);
    url_ = server_.start();
  }
  const std::string& url() const { return url_; }
  int served() const { return served_; }

 private:
  MockServer server_;
  std::string url_;
  std::atomic<int> served_{0};
};

// A PNG picture of `width` x `height` pixels: a sky over the sea, a sun, a beach. Written with
// stored (uncompressed) deflate blocks, so that it needs no library.
std::string picture_png(int width, int height) {
  auto crc = [](const std::string& data) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 255), char((v >> 8) & 255), char(v & 255)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width; ++x) {
      int dx = x - width * 3 / 4, dy = y - height / 4;
      bool sun = dx * dx + dy * dy < (height / 8) * (height / 8);
      bool sea = y > height / 2, beach = y > height * 3 / 4 + (x % 40) / 8;
      unsigned char r = sun ? 250 : beach ? 230 : sea ? 30 : static_cast<unsigned char>(120 + 100 * y / height);
      unsigned char g = sun ? 200 : beach ? 200 : sea ? static_cast<unsigned char>(90 + 60 * x / width) : 180;
      unsigned char b = sun ? 60 : beach ? 140 : sea ? 160 : 240;
      raw += char(r), raw += char(g), raw += char(b);
    }
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, bsum = 0;
  for (unsigned char c : raw) a = (a + c) % 65521, bsum = (bsum + a) % 65521;
  for (size_t at = 0; at < raw.size(); at += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    z += char(at + n >= raw.size() ? 1 : 0);
    z += char(n & 255), z += char(n >> 8), z += char(~n & 255), z += char((~n >> 8) & 255);
    z += raw.substr(at, n);
  }
  z += be32((bsum << 16) | a);
  std::string header = be32(static_cast<uint32_t>(width)) + be32(static_cast<uint32_t>(height)) + std::string("\x08\x02\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

// A PDF of one page with a coloured band and a line of text, its cross-reference table counted.
std::string one_page_pdf(const std::string& line) {
  std::string content = "0.2 0.4 0.8 rg 40 650 520 100 re f BT /F1 28 Tf 0 0 0 rg 60 600 Td (" + line + ") Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) pdf += fmt::format("{:010} 00000 n \n", at);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return pdf;
}

class FirstUseTest : public PageFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    point_services_at_nothing(env_);
    env_["QUILLORA_ANTHROPIC_BASE_URL"] = provider_.url();
    env_["QUILLORA_AVATAR_URL"] = avatars_.url();
    env_["QUILLORA_NODE_RUNTIME_DIR"] = std::string(QT_BINARY_DIR) + "/resources/nodejs-linux";
    open_page(QT_EXECUTABLE, QT_SOURCE_DIR);
    if (HasFatalFailure()) return;
    // Every violation of the page's own policy is kept, from the first moment on.
    driver_->execute("window.__violations = []; document.addEventListener('securitypolicyviolation',"
                     " e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));");
  }
  // A key as the focused element hears it.
  void press(const std::string& key, bool alt = false) {
    driver_->execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0],"
                     " altKey: arguments[1], bubbles: true, cancelable: true}));",
                     Json::array({key, alt}));
  }
  Json violations() { return driver_->execute("return window.__violations;"); }

  // A new desk made through the sidebar; its id.
  std::string make_desk(const std::string& name) {
    EXPECT_TRUE(driver_->click("#new-desk"));
    EXPECT_TRUE(wait_for("input[aria-label='New desk name']"));
    EXPECT_TRUE(type("input[aria-label='New desk name']", name, true));
    EXPECT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == name; })) << text_of(".desks");
    auto id = driver_->execute("return document.querySelector('.desk.active').dataset.deskId;");
    return id.is_string() ? id.get<std::string>() : "";
  }
  void set_key() {
    auto key = driver_->invoke("set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-firstUSEkey0000"}});
    ASSERT_TRUE(key.contains("ok")) << key.dump();
  }
  // A conversation of the active desk with these stored items (kind, content), opened.
  int64_t conversation_with(const std::string& desk, const std::vector<Json>& stored, const std::string& title = "Seeded") {
    int64_t cid = stored_conversation(desk, stored, title);
    open_conversation(title);
    return cid;
  }
  // Attaches `file` as a person does: the composer's attach button, then the path typed into the
  // file chooser's location field.
  void attach_through_chooser(FakeInput& input, const std::filesystem::path& file) {
    ASSERT_TRUE(driver_->click("#attach"));
    std::vector<XWindow> chooser;
    ASSERT_TRUE(eventually([&] {
      chooser = top_level_windows(display_->name(), "Select files to attach");
      return !chooser.empty() && chooser[0].viewable;
    })) << "the file chooser did not open";
    const std::string id = chooser[0].id;
    // Ctrl+L shows the chooser's location field; the path typed there and Enter pick the file. The
    // chooser takes Enter only once it has looked the path up, which a loaded machine delays: Enter
    // is given again, each time after a pause twice as long as the one before (from 1 s up to 16 s),
    // and the path typed anew over what the field holds every fourth time. The field selects all it
    // holds as it takes the focus, which a loaded machine also delays: a selection made while the
    // path is being typed would be replaced by the rest of it (the field then held "/qt-home-…"
    // without its "/tmp"), so the path is typed only after a pause for the field to settle, longer
    // at each new try (1 s, 2 s, 4 s, then 8 s). Every key goes to the chooser only while it has the
    // focus: once it has taken the file and closed, no key reaches the page behind it (an Enter
    // there would press the attach button again).
    int typed = 0;
    auto round = [&](bool whole) {
      if (whole) {
        if (!(input.key_to(id, XK_l, false, true) && input.key_to(id, XK_a, false, true))) return;
        std::this_thread::sleep_for(std::chrono::seconds(1 << std::min(typed++, 3)));
        if (!(input.key_to(id, XK_a, false, true) && input.type_to(id, file.string()))) return;
      }
      input.key_to(id, XK_Return);
    };
    int rounds = 0;
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      auto open = top_level_windows(display_->name(), "Select files to attach");
      if (open.empty() || !open[0].viewable) return true;
      if (std::chrono::steady_clock::now() < next) return false;
      if (!input.focused(id)) input.focus(id);
      round(rounds % 4 == 0);
      next = std::chrono::steady_clock::now() + std::chrono::seconds(1 << std::min(rounds, 4));
      ++rounds;
      return false;
    })) << "the file chooser did not take the file after " << rounds << " rounds of keys";
  }
  // Waits until every large answer on screen is drawn.
  bool drawn() {
    return eventually([&] { return driver_->execute("return !document.querySelector('[aria-busy=true]');") == true; });
  }

  // The Anthropic Messages endpoint of the program under test: key checks, turns and magic operations.
  ModelMock provider_{false};
  AvatarMock avatars_;
};

// A local user who signs out comes back as themselves, from the welcome card or with the same
// e-mail, to the same conversations; a sign-in link from outside asks before it signs out.
TEST_F(FirstUseTest, KnownLocalUserComesBackAndALoginLinkAsksFirst) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  std::string desk = make_desk("Research");
  conversation_with(desk, {{{"item_type", "user"}, {"content", "What did Babbage build?"}},
                           {{"item_type", "assistant"}, {"content", "The Difference Engine."}}},
                    "Notes of Ada");

  // A login link from a second launch: the question comes first, and staying keeps everything.
  Child second({QT_EXECUTABLE, "quillora://login"}, env_, log_base("second"));
  ASSERT_EQ(second.wait(), 0) << second.err();
  ASSERT_TRUE(wait_for("#deep-link-stay")) << text_of("body");
  EXPECT_TRUE(text_has(".dialog", "Ada Lovelace is signed out first"));
  EXPECT_EQ(driver_->execute("return document.activeElement.id;"), "deep-link-stay");
  shot("40-login-link-asks.png");
  ASSERT_TRUE(driver_->click("#deep-link-stay"));
  ASSERT_TRUE(eventually([&] { return !exists(".dialog"); }));
  EXPECT_TRUE(exists(".frame"));
  EXPECT_TRUE(text_has(".conv-list", "Notes of Ada"));

  // Signed out by hand: the welcome card offers to continue as Ada.
  ASSERT_TRUE(click_text(".account", "Sign out"));
  ASSERT_TRUE(wait_for(".continue-as")) << text_of("body");
  EXPECT_TRUE(text_has(".continue-as", "Continue as Ada Lovelace"));
  EXPECT_TRUE(text_has(".continue-as", "ada@example.com"));
  shot("41-welcome-back.png");
  ASSERT_TRUE(driver_->click(".continue-as"));
  // Ada skipped the key: as at every start without one, the tour and the key step come first.
  ASSERT_TRUE(wait_for("#tour-continue")) << text_of("body");
  ASSERT_TRUE(driver_->click("#tour-continue"));
  ASSERT_TRUE(wait_for("#key-skip"));
  ASSERT_TRUE(driver_->click("#key-skip"));
  ASSERT_TRUE(wait_for(".frame")) << text_of("body");
  ASSERT_TRUE(driver_->click("button[title^='Research']"));
  EXPECT_TRUE(text_has(".conv-list", "Notes of Ada")) << text_of(".convs");

  // Signed out again, now with a key stored, the same e-mail typed anew leads to the same user
  // and straight to the main view; no screen shows a database text on the way.
  ASSERT_NO_FATAL_FAILURE(set_key());
  ASSERT_TRUE(click_text(".account", "Sign out"));
  ASSERT_TRUE(wait_for("#choose-local"));
  ASSERT_TRUE(driver_->click("#choose-local"));
  ASSERT_TRUE(type("input[autocomplete=name]", "Ada Lovelace"));
  ASSERT_TRUE(type("input[autocomplete=email]", "ada@example.com"));
  ASSERT_TRUE(driver_->click("#local-continue"));
  ASSERT_TRUE(eventually([&] { return exists(".frame") || exists(".error"); }));
  EXPECT_EQ(text_of("body").find("constraint"), std::string::npos) << text_of("body");
  ASSERT_TRUE(exists(".frame")) << text_of(".card");
  ASSERT_TRUE(driver_->click("button[title^='Research']"));
  EXPECT_TRUE(text_has(".conv-list", "Notes of Ada")) << text_of(".convs");
}

// A desk's settings show and keep its system prompt and description; a rename keeps them; the
// model's fill-in is a proposal edited before it is saved.
TEST_F(FirstUseTest, DeskSettingsKeepEveryFieldAndTheFillInIsEditedFirst) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  ASSERT_NO_FATAL_FAILURE(set_key());
  std::string desk = make_desk("Scratch");
  ASSERT_TRUE(driver_->click("#desk-settings"));
  ASSERT_TRUE(wait_for("#desk-system-prompt"));
  ASSERT_TRUE(type("#desk-description", "Notes and drafts"));
  ASSERT_TRUE(type("#desk-system-prompt", "You are careful."));
  ASSERT_TRUE(driver_->click("#desk-save"));
  ASSERT_TRUE(wait_for("#desk-saved")) << text_of(".desk-form");
  ASSERT_TRUE(driver_->click("#manage-close"));

  // Renamed with F2 from the keyboard: the focus comes back, and nothing else of the desk changes.
  // The focus and the key in one step, given again while the field does not show: the page may
  // still move the focus after the screen it just closed. (The key goes to the row in the same
  // script that focuses it, so a key given twice finds the field open and does nothing more.)
  ASSERT_TRUE(eventually([&] {
    return driver_->execute(
               "if (document.querySelector(\"input[aria-label='Desk name']\")) return true;"
               "const e = document.querySelector('.desk.active .desk-name'); if (!e) return false;"
               "e.focus(); e.dispatchEvent(new KeyboardEvent('keydown', {key: 'F2', bubbles: true, cancelable: true}));"
               "return false;") == true;
  }));
  ASSERT_TRUE(type("input[aria-label='Desk name']", "Scratch notes", true));
  ASSERT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == "Scratch notes"; }));
  EXPECT_TRUE(eventually([&] {
    return driver_->execute("return document.activeElement === document.querySelector('.desk.active .desk-name');") == true;
  }));
  auto desks = driver_->invoke("get_desks");
  ASSERT_TRUE(desks.contains("ok")) << desks.dump();
  for (const auto& d : desks["ok"])
    if (d["id"] == desk) {
      EXPECT_EQ(d["systemPrompt"], "You are careful.") << d.dump();
      EXPECT_EQ(d["description"], "Notes and drafts") << d.dump();
    }

  // The fill-in fills the form; the user changes the name before saving.
  provider_.respond_with([](const ModelMock::Request& r) {
    if (!r.forced_tool().empty())
      return ModelMock::Reply{200, ModelMock::tool_answer(llm::LLMProvider::Anthropic, r.forced_tool(),
                                                          {{"deskName", "Web Search"},
                                                           {"deskCategory", "RESEARCH"},
                                                           {"deskDescription", "Finds and compares pages on the web."},
                                                           {"systemPrompt", "You are a careful research assistant."},
                                                           {"workflowStarters", {"Compare two product pages"}},
                                                           {"contextKeys", Json::array()}})};
    return ModelMock::Reply{200, ModelMock::text_answer(llm::LLMProvider::Anthropic, "Hello")};
  });
  ASSERT_TRUE(driver_->click("#desk-settings"));
  ASSERT_TRUE(driver_->click("#desk-fill"));
  ASSERT_TRUE(wait_for("#desk-fill-proposal")) << text_of(".desk-form");
  EXPECT_EQ(driver_->execute("return document.querySelector('#desk-name').value;"), "Web Search");
  EXPECT_EQ(driver_->execute("return document.querySelector('#desk-system-prompt').value;"),
            "You are a careful research assistant.");
  ASSERT_TRUE(type("#desk-name", "Web research"));
  shot("42-desk-settings-proposal.png");
  desks = driver_->invoke("get_desks");
  for (const auto& d : desks["ok"]) {
    if (d["id"] == desk) {
      EXPECT_EQ(d["name"], "Scratch notes") << "nothing is stored before Save";
    }
  }
  ASSERT_TRUE(driver_->click("#desk-save"));
  ASSERT_TRUE(wait_for("#desk-saved")) << text_of(".desk-form");
  ASSERT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == "Web research"; }));
  desks = driver_->invoke("get_desks");
  for (const auto& d : desks["ok"])
    if (d["id"] == desk) {
      EXPECT_EQ(d["systemPrompt"], "You are a careful research assistant.") << d.dump();
      EXPECT_EQ(d["category"], "research") << d.dump();
      EXPECT_EQ(d["description"], "Finds and compares pages on the web.") << d.dump();
    }
}

// The avatar shows; a picture picked from a folder two levels below home shows in the preview;
// the page's policy is never violated on the way.
TEST_F(FirstUseTest, PicturesAndAvatarsShowWithoutPolicyViolations) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  ASSERT_TRUE(eventually([&] {
    return driver_->execute("const i = document.querySelector('.account img.avatar'); return !!i && i.complete && i.naturalWidth > 0;") == true;
  })) << text_of(".account");
  EXPECT_GE(avatars_.served(), 1);
  make_desk("Holiday");

  auto picture = home_.root() / "Pictures" / "2024" / "holiday.png";
  write_file(picture, picture_png(480, 300));
  FakeInput input(display_->name());
  ASSERT_TRUE(input.ok());
  ASSERT_NO_FATAL_FAILURE(attach_through_chooser(input, picture));
  ASSERT_TRUE(eventually([&] { return text_of(".chip-name") == "holiday.png"; })) << text_of(".composer");
  ASSERT_TRUE(driver_->click(".chip-name"));
  ASSERT_TRUE(eventually([&] {
    return driver_->execute("const i = document.querySelector('.preview-body img'); return !!i && i.complete && i.naturalWidth === 480;") == true;
  })) << text_of(".preview");
  EXPECT_FALSE(exists(".preview .error")) << text_of(".preview");
  shot("43-picture-preview.png");
  ASSERT_TRUE(driver_->click(".preview-close"));
  ASSERT_TRUE(eventually([&] { return !exists(".preview"); }));

  // A picture dragged from another program's window, from just as deep a folder.
  auto beach = home_.root() / "Pictures" / "2024" / "beach.png";
  write_file(beach, picture_png(300, 480));
  Child source({QT_DRAG_SOURCE, beach.string()}, env_, log_base("drag-source"));
  std::vector<XWindow> from, onto;
  ASSERT_TRUE(eventually([&] {
    from = top_level_windows(display_->name(), "Drag source");
    return !from.empty() && from[0].viewable;
  })) << source.err();
  ASSERT_TRUE(eventually([&] {
    onto = top_level_windows(display_->name(), "Quillora Tallisen");
    onto.erase(std::remove_if(onto.begin(), onto.end(), [](const XWindow& w) { return !w.viewable; }), onto.end());
    return !onto.empty();
  }));
  input.drag(from[0].x + from[0].width / 2, from[0].y + from[0].height / 2, onto[0].x + onto[0].width / 2,
             onto[0].y + onto[0].height / 2);
  ASSERT_TRUE(eventually([&] {
    return driver_->execute("return [...document.querySelectorAll('.chip-name')].some(c => c.textContent === 'beach.png');") == true;
  })) << text_of(".composer") << source.err();
  driver_->execute("[...document.querySelectorAll('.chip-name')].find(c => c.textContent === 'beach.png').click();");
  ASSERT_TRUE(eventually([&] {
    return driver_->execute("const i = document.querySelector('.preview-body img'); return !!i && i.complete && i.naturalWidth === 300;") == true;
  })) << text_of(".preview");
  EXPECT_FALSE(exists(".preview .error")) << text_of(".preview");
  shot("43b-dropped-picture-preview.png");
  EXPECT_EQ(violations(), Json::array()) << violations().dump();
}

// A PDF picked from a folder outside home shows its page in the preview, within the page's policy.
TEST_F(FirstUseTest, APdfFromOutsideHomeShowsItsPages) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  make_desk("Papers");
  auto pdf = home_.root().parent_path() / (home_.root().filename().string() + "-elsewhere") / "2024" / "plan.pdf";
  write_file(pdf, one_page_pdf("The holiday plan"));
  struct Removed {
    std::filesystem::path dir;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removed{pdf.parent_path().parent_path()};
  FakeInput input(display_->name());
  ASSERT_TRUE(input.ok());
  ASSERT_NO_FATAL_FAILURE(attach_through_chooser(input, pdf));
  ASSERT_TRUE(eventually([&] { return text_of(".chip-name") == "plan.pdf"; })) << text_of(".composer");
  ASSERT_TRUE(driver_->click(".chip-name"));
  // The page is drawn: its canvas holds the blue band (pixels of it sampled where it lies).
  ASSERT_TRUE(eventually([&] {
    return driver_->execute(
               "const c = document.querySelector('.pdf-pages canvas'); if (!c || !c.width) return false;"
               "const px = c.getContext('2d').getImageData(Math.round(c.width * 0.5), Math.round(c.height * 0.12), 1, 1).data;"
               "return px[2] > 150 && px[0] < 100;") == true;
  })) << text_of(".preview");
  EXPECT_FALSE(exists(".preview .error")) << text_of(".preview");
  shot("43c-pdf-preview.png");
  EXPECT_EQ(violations(), Json::array()) << violations().dump();
}

// Large answers never hold the window up: a 300 KB line and a 5 MB answer come in steps, deep
// nesting is drawn a few levels deep, and nothing runs off to the right.
TEST_F(FirstUseTest, LargeAnswersComeInStepsAndStayInTheColumn) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  std::string desk = make_desk("Large");
  std::string deep_list;
  for (int i = 0; i < 300; ++i) deep_list += std::string(2 * i, ' ') + "- level " + std::to_string(i) + "\n";
  std::string deep_quote = std::string(3000, '>') + " the bottom of the quote";
  std::string big;
  while (big.size() < 5'000'000) big += "A paragraph of a very long answer, with **bold** words and `code`.\n\n";
  // A short conversation opened first: what any first opening costs is not counted below.
  conversation_with(desk, {{{"item_type", "user"}, {"content", "Hello"}}, {{"item_type", "assistant"}, {"content", "Hi."}}},
                    "Short");
  stored_conversation(desk,
                      {{{"item_type", "user"}, {"content", "Give me everything"}},
                       {{"item_type", "assistant"}, {"content", std::string(300'000, 'x')}},
                       {{"item_type", "assistant"}, {"content", deep_list}},
                       {{"item_type", "assistant"}, {"content", deep_quote}},
                       {{"item_type", "assistant"}, {"content", big}}},
                      "Seeded");
  // A heartbeat task measures how long the page's thread is held at a time while the answers are
  // drawn (reported here; the benchmark compares it with a short answer's).
  driver_->execute("const h = window.__beat = {last: performance.now(), gap: 0, beats: 0, live: true};"
                   "const beat = () => { const t = performance.now(); h.gap = Math.max(h.gap, t - h.last); h.last = t;"
                   " h.beats++; if (h.live) setTimeout(beat, 4); }; setTimeout(beat, 4);");
  open_conversation("Seeded");
  ASSERT_TRUE(drawn());
  // The first part of the 5 MB answer, or of the long line, was drawn in several steps: the
  // heartbeat got its turn in between.
  auto beat = driver_->execute("window.__beat.live = false; return [window.__beat.beats, Math.round(window.__beat.gap)];");
  EXPECT_GT(beat[0].get<int>(), 2) << beat.dump();
  std::cout << "heartbeats while the large answers were drawn: " << beat[0] << ", longest hold " << beat[1] << " ms"
            << std::endl;
  // The whole of each answer is drawn without being asked for.
  EXPECT_FALSE(exists(".show-more"));
  EXPECT_EQ(driver_->execute("const a = [...document.querySelectorAll('.msg-assistant .markdown')].pop(); return a.textContent.length;"),
            big.size());
  // The list of messages never scrolls sideways, and each answer stays inside its column.
  EXPECT_EQ(driver_->execute("const l = document.querySelector('.vlist'); return l.scrollWidth <= l.clientWidth + 1;"), true);
  shot("44-large-answer.png");
  for (const char* part : {"the bottom of the quote", "level 299"}) {
    driver_->execute(
        "const l = document.querySelector('.vlist'); l.scrollTop = 0; l.dispatchEvent(new Event('scroll'));");
    // The page itself walks the list down a view at a time (back to the top from the bottom),
    // looking among the rows drawn each time two frames have drawn the rows of the new place, so
    // that no row is passed by before it was drawn, whatever the machine's load; a try stops after
    // 10 s where it is, and the next goes on from there.
    bool seen = eventually([&] {
      auto r = driver_->execute_async(
          "const [part, done] = [arguments[0], arguments[arguments.length - 1]];"
          "const l = document.querySelector('.vlist'); const box = l.getBoundingClientRect();"
          "const t0 = performance.now();"
          "const report = (row) => {"
          "  row.scrollIntoView({block: 'center'});"
          "  const w = document.createTreeWalker(row, NodeFilter.SHOW_TEXT); let n;"
          "  while ((n = w.nextNode())) if (n.textContent.includes(part)) break;"
          "  if (!n) return done(null); const rg = document.createRange(); rg.selectNodeContents(n); const t = rg.getBoundingClientRect();"
          "  done({w: t.width, h: t.height, right: t.right, boxRight: box.right, color: getComputedStyle(n.parentElement).color,"
          "   visibility: getComputedStyle(n.parentElement).visibility});"
          "};"
          "const look = () => {"
          "  const row = [...document.querySelectorAll('.vrow')].find(r => r.textContent.includes(part));"
          "  if (row) return report(row);"
          "  if (performance.now() - t0 > 10000) return done(null);"
          "  l.scrollTop = l.scrollTop + l.clientHeight >= l.scrollHeight - 1 ? 0 : l.scrollTop + l.clientHeight;"
          "  l.dispatchEvent(new Event('scroll'));"
          "  requestAnimationFrame(() => requestAnimationFrame(look));"
          "};"
          "look();",
          Json::array({part}));
      if (!r.is_object()) return false;
      EXPECT_GT(r["w"].get<double>(), 0) << part;
      EXPECT_GT(r["h"].get<double>(), 0) << part;
      EXPECT_LE(r["right"].get<double>(), r["boxRight"].get<double>()) << part << " " << r.dump();
      EXPECT_EQ(r["visibility"], "visible") << part;
      return true;
    });
    EXPECT_TRUE(seen) << part;
    if (std::string(part) == "level 299") shot("45-deep-nesting.png");
  }
}

// One more message in a 10,000-item conversation sends only the latest turns that fit its budget,
// and the conversation says so before the question.
TEST_F(FirstUseTest, ALongConversationSendsWhatFitsAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  ASSERT_NO_FATAL_FAILURE(set_key());
  std::string desk = make_desk("Archive");
  auto conv = driver_->invoke("create_conversation_for_desk", {{"deskId", desk}});
  ASSERT_TRUE(conv.contains("ok")) << conv.dump();
  int64_t cid = conv["ok"]["id"];
  std::string error;
  ASSERT_TRUE(seed_conversation_items(home_.db_path(), cid, 10000, &error)) << error;
  driver_->invoke("update_conversation_title", {{"id", cid}, {"title", "Ten thousand"}});
  ASSERT_TRUE(driver_->click("button[title='Help Desk']"));
  ASSERT_TRUE(driver_->click("button[title^='Archive']"));
  // The row of this desk's conversation, not one of the list that was shown before it.
  ASSERT_TRUE(eventually([&] { return has_conversation_row("Ten thousand"); })) << text_of(".convs");
  open_conversation("Ten thousand");
  ASSERT_TRUE(eventually([&] { return exists("[data-row=seed_10000]") && !exists(".loading"); })) << text_of(".chat");
  provider_.respond_with(
      [](const ModelMock::Request&) { return ModelMock::Reply{200, ModelMock::text_answer(llm::LLMProvider::Anthropic, "Noted.")}; });
  ASSERT_TRUE(type("#composer-input", "And what comes next?"));
  ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelector('#send')?.disabled === false;") == true; }));
  ASSERT_TRUE(driver_->click("#send"));
  ASSERT_TRUE(text_has(".chat", "Noted.")) << text_of(".chat");
  auto sent = provider_.bodies();
  ASSERT_FALSE(sent.empty());
  const Json& last = sent.back();
  size_t messages = last["messages"].size();
  EXPECT_LT(messages, 2000u) << "the whole conversation went with one question";
  EXPECT_LT(last["messages"].dump().size(), 180'000u);
  EXPECT_EQ(last["messages"][0]["role"], "user");
  ASSERT_TRUE(text_has(".chat", "Older messages were left out")) << text_of(".chat");
  // The note stands right before the question, among the stored rows once the list has been read
  // again after the turn (until then the turn shows below the list, the note with it).
  EXPECT_TRUE(eventually([&] {
    return driver_->execute("const rows = [...document.querySelectorAll('.vrow')];"
                            "const q = rows.findIndex(r => r.textContent.includes('And what comes next?'));"
                            "return q > 0 && rows[q - 1].textContent.startsWith('Older messages were left out');") == true;
  })) << text_of(".chat");
  shot("46-history-budget.png");
}

// A provider's long error page neither pushes the card off the screen nor reaches the screen raw;
// a key of the wrong form never leaves the program.
TEST_F(FirstUseTest, LongProviderErrorsStayReadable) {
  std::string page = "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head><body><pre>";
  while (page.size() < 3000) page += "upstream_connect_error_or_disconnect_reset_before_headers_termination_";
  page += "</pre></body></html>";
  provider_.respond_with([page](const ModelMock::Request&) { return ModelMock::Reply{500, page}; });
  ASSERT_TRUE(wait_for("#choose-local"));
  ASSERT_TRUE(driver_->click("#choose-local"));
  ASSERT_TRUE(type("input[autocomplete=name]", "Ada Lovelace"));
  ASSERT_TRUE(type("input[autocomplete=email]", "ada@example.com"));
  ASSERT_TRUE(driver_->click("#local-continue"));
  ASSERT_TRUE(wait_for("#tour-continue"));
  ASSERT_TRUE(driver_->click("#tour-continue"));
  ASSERT_TRUE(wait_for("#key-skip"));
  ASSERT_TRUE(type(".card input[type=password]", "sk-ant-short"));
  ASSERT_TRUE(click_text(".card", "Save and continue"));
  ASSERT_TRUE(text_has(".card .error", "This key is too short"));
  EXPECT_EQ(provider_.count(), 0u) << "a key of the wrong form was sent";
  ASSERT_TRUE(type(".card input[type=password]", "sk-ant-api03-a-key-that-looks-right"));
  ASSERT_TRUE(click_text(".card", "Save and continue"));
  ASSERT_TRUE(text_has(".card .error", "The provider answered 500 Internal Server Error.")) << text_of(".card");
  EXPECT_EQ(provider_.count(), 1u);
  auto fits = [&](const std::string& css) {
    return driver_->execute(
        "const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
        "return r.left >= 0 && r.right <= window.innerWidth && e.scrollWidth <= e.clientWidth + 1;",
        Json::array({css}));
  };
  EXPECT_EQ(fits(".card"), true);
  EXPECT_EQ(text_of(".card .error-summary").find("<html"), std::string::npos);
  EXPECT_EQ(driver_->execute("return document.querySelector('.card details').open;"), false);
  driver_->execute("document.querySelector('.card details').open = true;");
  EXPECT_EQ(fits(".card"), true);
  shot("47-key-error.png");

  // A model error in a conversation: plain words first, the body cut, behind Details.
  ASSERT_TRUE(driver_->click("#key-skip"));
  ASSERT_TRUE(wait_for(".frame"));
  ASSERT_NO_FATAL_FAILURE(set_key());
  make_desk("Errors");
  ASSERT_TRUE(type("#composer-input", "Hello?"));
  ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelector('#send')?.disabled === false;") == true; }));
  ASSERT_TRUE(driver_->click("#send"));
  ASSERT_TRUE(text_has(".chat .error-summary", "The provider answered with an error: 500 Internal Server Error")) << text_of(".chat");
  EXPECT_EQ(text_of(".chat .error-summary").find("upstream_connect"), std::string::npos);
  driver_->execute("document.querySelector('.chat details.error-details').open = true;");
  EXPECT_EQ(fits(".chat"), true);
  EXPECT_EQ(driver_->execute("const l = document.querySelector('.vlist'); return l.scrollWidth <= l.clientWidth + 1;"), true);
  shot("48-model-error.png");
}

// Editing a server and saving it unchanged keeps its arguments byte for byte and connects it
// again; a long command line leaves the row's actions in view.
TEST_F(FirstUseTest, EditingAServerKeepsItWholeAndConnected) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  std::string desk = make_desk("Tools");
  std::string script = std::string(QT_SOURCE_DIR) + "/tests/peers/mcp_fixture_server.mjs";
  Json args = {script, R"({"k":"v"})", "it's \"quoted\"", "--a-very-long-option-" + std::string(200, 'z')};
  Json config = {{"name", "fixture"}, {"transport_type", "Stdio"}, {"command", "node"}, {"args", args},
                 {"env", Json::object()}, {"headers", Json::object()}};
  auto added = driver_->invoke("mcp_add_server", {{"deskId", desk}, {"config", config}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  std::string id = std::to_string(added["ok"]["id"].get<int64_t>());
  servers_.emplace_back(desk, id);
  ASSERT_TRUE(driver_->click("#open-servers"));
  ASSERT_TRUE(wait_for(".server"));
  ASSERT_TRUE(click_text(".server", "Connect"));
  ASSERT_TRUE(text_has(".server .server-status", "Connected")) << text_of(".servers");

  auto in_view = [&](const std::string& label) {
    return driver_->execute(
        "const b = document.querySelector(`.server button[aria-label='${arguments[0]}']`) ||"
        " [...document.querySelectorAll('.server button')].find(x => x.textContent.trim() === arguments[0]);"
        "if (!b) return false; const r = b.getBoundingClientRect(); const d = document.querySelector('.manage').getBoundingClientRect();"
        "return r.width > 0 && r.left >= d.left && r.right <= d.right;",
        Json::array({label}));
  };
  for (const char* label : {"Disconnect", "Edit fixture", "Delete fixture"}) EXPECT_EQ(in_view(label), true) << label;
  shot("49-server-row.png");

  ASSERT_TRUE(driver_->click("button[aria-label='Edit fixture']"));
  ASSERT_TRUE(wait_for(".arg input"));
  EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('.arg input')].map(i => i.value);"), args);
  shot("50-server-edit.png");
  ASSERT_TRUE(driver_->click("#server-save"));
  ASSERT_TRUE(eventually([&] { return !exists("#server-form"); }));
  ASSERT_TRUE(text_has(".server .server-status", "Connected")) << text_of(".servers");
  auto listed = driver_->invoke("mcp_list_servers", {{"deskId", desk}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["args"], args);
}

// Task lists keep their check boxes, tables their column alignment.
TEST_F(FirstUseTest, TaskListsAndAlignedTables) {
  ASSERT_NO_FATAL_FAILURE(onboard());
  std::string desk = make_desk("Plans");
  conversation_with(desk, {{{"item_type", "user"}, {"content", "Plan the week"}},
                           {{"item_type", "assistant"},
                            {"content", "- [x] Write the outline\n- [ ] Review the draft\n- [ ] Send it\n\n"
                                        "| Day | Task | Hours |\n|:----|:----:|------:|\n| Mon | Outline | 2 |\n"
                                        "| Tue | Review | 10 |"}}});
  ASSERT_TRUE(wait_for(".markdown input[type=checkbox]"));
  EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('.markdown input')].map(i => [i.type, i.checked, i.disabled]);"),
            Json::parse(R"([["checkbox",true,true],["checkbox",false,true],["checkbox",false,true]])"));
  EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('.markdown tr:nth-child(2) td')].map(c => getComputedStyle(c).textAlign.replace('-webkit-', ''));"),
            Json::parse(R"(["left","center","right"])"));
  shot("51-task-list-table.png");
}

// The classic payloads through an answer, a tool's name and result, and the names of a desk, a
// conversation and the user: nothing runs, no command is called.
TEST_F(FirstUseTest, HostileContentStaysInert) {
  const std::string payload =
      "<img src=x onerror=\"window.__hit='img';window.__QUILLORA__.invoke('delete_desk',{deskId:'x'})\">"
      "<svg onload=\"window.__hit='svg'\"><circle r=\"5\"/></svg>"
      "<a href=\"javascript:window.__hit='a'\">raw link</a> [md link](javascript:window.__hit='md')"
      "<math><mtext><table><mglyph><style><img src=x onerror=\"window.__hit='mxss1'\">"
      "<svg></p><style><a id=\"</style><img src=1 onerror=window.__hit='mxss2'>\">"
      "<noscript><p title=\"</noscript><img src=x onerror=window.__hit='mxss3'>\">";
  ASSERT_NO_FATAL_FAILURE(onboard(payload, "mallory@example.com"));
  std::string desk = make_desk(payload);
  ASSERT_FALSE(desk.empty());
  conversation_with(desk,
                    {{{"item_type", "user"}, {"content", payload}},
                     {{"item_type", "assistant"}, {"content", payload}, {"thoughts", payload}},
                     {{"item_type", "tool_execution"}, {"tool_name", payload}, {"tool_use_id", "t1"}, {"execution_id", "e1"},
                      {"parameters", Json({{"q", payload}}).dump()}, {"result", Json({{"html", payload}}).dump()},
                      {"execution_time_ms", 4}},
                     {{"item_type", "system"}, {"level", "error"}, {"content", payload}}},
                    payload);
  // From here on every native call is recorded.
  driver_->execute("window.__calls = []; const real = window.__QUILLORA__.invoke;"
                   "window.__QUILLORA__.invoke = (cmd, args) => { window.__calls.push(cmd); return real(cmd, args); };");
  ASSERT_TRUE(driver_->click(".tool-head"));
  driver_->execute("document.querySelectorAll('details').forEach(d => d.open = true);");
  // Every image on the page has loaded or failed by now, so any handler would have run.
  ASSERT_TRUE(eventually([&] {
    return driver_->execute("return [...document.images].every(i => i.complete);") == true;
  }));
  driver_->execute_async("const done = arguments[0]; setTimeout(() => requestAnimationFrame(() => done(true)), 200);");
  EXPECT_EQ(driver_->execute("return window.__hit === undefined;"), true) << driver_->execute("return window.__hit;").dump();
  EXPECT_EQ(driver_->execute("return window.__calls;"), Json::array());
  EXPECT_EQ(driver_->execute(
                "return document.querySelectorAll('.frame img:not(.avatar):not([src^=\"/\"]), .frame svg:not(.glyph), .frame math,"
                " .frame script, .frame iframe, .frame [onerror], .frame [onload], .frame a[href^=javascript]').length;"),
            0);
  EXPECT_NE(text_of(".vlist").find("<svg onload="), std::string::npos);
  EXPECT_NE(text_of(".desks").find("<img src=x onerror="), std::string::npos);
  EXPECT_EQ(violations(), Json::array()) << violations().dump();
  shot("52-hostile-content.png");
}

}  // namespace
}  // namespace quillora::testing::e2e
