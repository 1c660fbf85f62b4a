// The page as a person uses it in the real program: onboarding with a local user, desks made,
// renamed and reordered, a conversation with hostile model output shown inert, an attachment
// dropped and previewed, a conversation of 10,000 items opened and scrolled, and a turn that runs a
// tool of a real MCP server, answered and stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "support/desktop_harness.hpp"
#include "support/mock_server.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing::e2e {
namespace {

// The model's answers in the Anthropic form the program talks to.
Json text_answer(const std::string& text) {
  return {{"id", "msg_text"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
          {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}},
          {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}
// A tool call of the tool in the request whose name is `tool` or ends in "_" + `tool` (the engine
// may put the server in front); an answer saying so when the request offers none.
Json tool_answer(const Json& request, const std::string& tool, const Json& input) {
  std::string name;
  for (const auto& t : request.value("tools", Json::array())) {
    std::string n = t.value("name", "");
    if (n == tool || (n.size() > tool.size() && n.ends_with("_" + tool))) name = n;
  }
  if (name.empty()) return text_answer("no tool " + tool + " was offered");
  return {{"id", "msg_tool"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
          {"stop_reason", "tool_use"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}},
          {"content", Json::array({{{"type", "text"}, {"text", "Let me run " + tool + "."}},
                                   {{"type", "tool_use"}, {"id", "toolu_page_1"}, {"name", name}, {"input", input}}})}};
}

class PageTest : public PageFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    point_services_at_nothing(env_);
    env_["QUILLORA_ANTHROPIC_BASE_URL"] = model_.url();
    env_["QUILLORA_NODE_RUNTIME_DIR"] = std::string(QT_BINARY_DIR) + "/resources/nodejs-linux";
    // The Help Desk's files are read from the working directory.
    open_page(QT_EXECUTABLE, QT_SOURCE_DIR);
  }
  Json desk_names() {
    return driver_->execute("return [...document.querySelectorAll('.desks .desk-label')].map(e => e.textContent);");
  }


  // Onboarding with a local user, the tour and a skipped API key, up to the main view.
  void onboard_local_user() {
    ASSERT_TRUE(wait_for("#choose-local"));
    shot("10-sign-in.png");
    // The e-mail sign-in against a back end that cannot be reached: one plain message.
    ASSERT_TRUE(driver_->click("#choose-email"));
    ASSERT_TRUE(wait_for("form[aria-label='Sign in']"));
    ASSERT_TRUE(type("form[aria-label='Sign in'] input[type=email]", "ada@example.com"));
    ASSERT_TRUE(type("form[aria-label='Sign in'] input[type=password]", "secret"));
    ASSERT_TRUE(driver_->click("#sign-in"));
    ASSERT_TRUE(eventually([&] { return text_of(".error") == "Login failed. Please try again."; })) << text_of("body");
    shot("10b-email-sign-in.png");
    ASSERT_TRUE(driver_->click("#sign-in-back"));
    ASSERT_TRUE(wait_for("#choose-local"));
    ASSERT_TRUE(driver_->click("#choose-local"));
    ASSERT_TRUE(wait_for("#local-continue"));
    ASSERT_TRUE(type("input[autocomplete=name]", "Ada Lovelace"));
    ASSERT_TRUE(type("input[autocomplete=email]", "ada@example.com"));
    shot("11-local-user.png");
    ASSERT_TRUE(driver_->click("#local-continue"));
    ASSERT_TRUE(wait_for("#tour-continue")) << text_of("body");
    shot("12-tour.png");
    ASSERT_TRUE(driver_->click("#tour-continue"));
    ASSERT_TRUE(wait_for("#key-skip"));
    shot("13-api-key.png");
    ASSERT_TRUE(driver_->click("#key-skip"));
    ASSERT_TRUE(wait_for(".frame")) << text_of("body");
  }

  // A new desk made through the sidebar; its id.
  std::string make_desk(const std::string& name) {
    EXPECT_TRUE(driver_->click("#new-desk"));
    EXPECT_TRUE(wait_for("input[aria-label='New desk name']"));
    EXPECT_TRUE(type("input[aria-label='New desk name']", name, true));
    EXPECT_TRUE(eventually([&] {
      return driver_->execute("return document.querySelector('.desk.active .desk-label')?.textContent;") == name;
    }));
    auto id = driver_->execute("return document.querySelector('.desk.active').dataset.deskId;");
    return id.is_string() ? id.get<std::string>() : "";
  }
  // Past onboarding, a new desk with an Anthropic key stored and server-everything added to the
  // desk over stdio and connected.
  void desk_with_everything(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(onboard_local_user());
    std::string desk_id = make_desk(name);
    ASSERT_FALSE(desk_id.empty());
    auto key = driver_->invoke("set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-pageTESTkey0000"}});
    ASSERT_TRUE(key.contains("ok")) << key.dump();
    Json config = {{"name", "everything"},
                   {"transport_type", "Stdio"},
                   {"command", "node"},
                   {"args", {std::string(QT_SOURCE_DIR) +
                                 "/tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                             "stdio"}},
                   {"env", Json::object()},
                   {"headers", Json::object()}};
    auto added = driver_->invoke("mcp_add_server", {{"deskId", desk_id}, {"config", config}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    std::string server_id = std::to_string(added["ok"]["id"].get<int64_t>());
    servers_.emplace_back(desk_id, server_id);
    auto connected = driver_->invoke("mcp_connect_server", {{"deskId", desk_id}, {"serverId", server_id}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    ASSERT_EQ(connected["ok"]["connected"], true) << connected.dump();
  }
  // Types a message in the composer and presses Send once the page has taken the text.
  void send_message(const std::string& text) {
    ASSERT_TRUE(type("#composer-input", text));
    ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelector('#send')?.disabled === false;") == true; }));
    ASSERT_TRUE(driver_->click("#send"));
  }

  // The turns of a conversation carry the desk's tools; a title is asked for without any and
  // answered "Page tools". `reply` makes a turn's answer from its request and its number (1 first).
  void on_turn(std::function<Json(const Json& request, size_t turn)> reply) {
    auto turns = std::make_shared<std::atomic<size_t>>(0);
    model_.respond_with([reply, turns](const ModelMock::Request& r) {
      if (!r.json.contains("tools")) return ModelMock::Reply{200, text_answer("Page tools").dump()};
      return ModelMock::Reply{200, reply(r.json, ++*turns).dump()};
    });
  }
  std::vector<Json> turns() {
    std::vector<Json> out;
    for (const auto& b : model_.bodies())
      if (b.contains("tools")) out.push_back(b);
    return out;
  }

  ModelMock model_{false};
};

TEST_F(PageTest, OnboardingDesksConversationAndAttachment) {
  ASSERT_NO_FATAL_FAILURE(onboard_local_user());
  ASSERT_TRUE(eventually([&] { return desk_names() == Json::array({"Help Desk"}); })) << desk_names().dump();
  shot("14-main.png");

  // Two desks made, the first renamed; the Help Desk stays first.
  for (const char* name : {"Research", "Writing"}) {
    ASSERT_TRUE(driver_->click("#new-desk"));
    ASSERT_TRUE(wait_for("input[aria-label='New desk name']"));
    ASSERT_TRUE(type("input[aria-label='New desk name']", name, true));
    ASSERT_TRUE(eventually([&] { return desk_names().back() == name; })) << desk_names().dump();
  }
  // A row's actions show while the row has the keyboard focus (or the pointer).
  // (The page may still move the focus after the desk it just made, so each try gives it again.)
  ASSERT_TRUE(driver_->click("button[aria-label='Rename Research']", [&] {
    driver_->execute("[...document.querySelectorAll('.desk-name')].find(b => b.textContent.includes('Research'))?.focus();");
  }));
  ASSERT_TRUE(wait_for("input[aria-label='Desk name']"));
  ASSERT_TRUE(type("input[aria-label='Desk name']", "Research notes", true));
  ASSERT_TRUE(eventually([&] { return desk_names() == Json::array({"Help Desk", "Research notes", "Writing"}); }))
      << desk_names().dump();

  // Writing dragged onto the place of Research notes; the new order is stored.
  auto dropped = driver_->execute(
      "const rows = [...document.querySelectorAll('.desks .desk')];"
      "const from = rows.find(r => r.textContent.includes('Writing'));"
      "const onto = rows.find(r => r.textContent.includes('Research notes'));"
      "const dt = new DataTransfer(); dt.setData('text/x-desk', from.dataset.deskId);"
      "from.dispatchEvent(new DragEvent('dragstart', {dataTransfer: dt, bubbles: true}));"
      "onto.dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true, cancelable: true}));"
      "onto.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));"
      "return true;");
  ASSERT_EQ(dropped, true);
  ASSERT_TRUE(eventually([&] { return desk_names() == Json::array({"Help Desk", "Writing", "Research notes"}); }))
      << desk_names().dump();
  auto stored = driver_->invoke("get_desks");
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  std::map<std::string, int> position;
  for (const auto& d : stored["ok"]) position[d["name"]] = d["position"];
  EXPECT_LT(position["Writing"], position["Research notes"]);
  shot("15-desks.png");

  // A conversation whose stored answers hold markup, scripts, handlers and script links.
  ASSERT_TRUE(driver_->click("button[title^='Writing']"));
  ASSERT_TRUE(wait_for("#new-conversation"));
  ASSERT_TRUE(driver_->click("#new-conversation"));
  ASSERT_TRUE(wait_for(".chat-head"));
  auto conversation = driver_->execute(
      "return [...document.querySelectorAll('.conv-title')].length;");
  ASSERT_EQ(conversation, 1);
  auto convs = driver_->invoke("get_conversations_for_desk",
                               {{"deskId", driver_->execute("return document.querySelector('.desk.active').dataset.deskId;")}});
  ASSERT_TRUE(convs.contains("ok")) << convs.dump();
  int64_t cid = convs["ok"][0]["id"];
  std::vector<std::pair<std::string, std::string>> hostile = {
      {"user", "Show me <b>bold</b> and <script>window.__hit = 'user'</script>"},
      {"assistant",
       "Here you are: <script>window.__hit = 'script'</script> <img src=x onerror=\"window.__hit='img'\">"
       " <a href=\"javascript:window.__hit='a'\">raw link</a> [md link](javascript:window.__hit='md')"
       " <div onclick=\"window.__hit='div'\">click</div>\n\n```js\nconst answer = 42;\n```"},
      {"tool_execution", ""},
  };
  int seq = 1;
  for (const auto& [kind, content] : hostile) {
    Json item = {{"item_id", "x" + std::to_string(seq)}, {"conversation_id", cid}, {"item_type", kind},
                 {"sequence", seq}, {"created_at", "2025-06-01T12:00:00+00:00"}};
    if (kind == "tool_execution") {
      item["tool_name"] = "fetch_page";
      item["tool_use_id"] = "t1";
      item["execution_id"] = "e1";
      item["parameters"] = R"({"url":"https://example.com"})";
      item["result"] = R"({"html":"<img src=x onerror=\"window.__hit='tool'\">"})";
      item["execution_time_ms"] = 12;
    } else {
      item["content"] = content;
    }
    ++seq;
    auto saved = driver_->invoke("save_chat_message_item", {{"item", item}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }
  ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelectorAll('.vrow').length;") == 3; }));
  ASSERT_TRUE(driver_->click(".tool-head"));  // the tool call opens with its arguments and result
  ASSERT_TRUE(wait_for(".tool-body"));
  EXPECT_NE(text_of(".tool-body").find("onerror"), std::string::npos);  // shown as text
  // The code block is highlighted by its grammar, loaded on demand.
  EXPECT_TRUE(wait_for("code.highlighted"));
  EXPECT_EQ(driver_->execute(
                "return document.querySelectorAll('.vlist script, .vlist img, .vlist [onclick], .vlist [onerror],"
                " .vlist a[href^=javascript]').length;"),
            0);
  EXPECT_EQ(driver_->execute("return window.__hit === undefined;"), true);
  EXPECT_NE(text_of(".msg-assistant").find("<script>window.__hit = 'script'</script>"), std::string::npos);
  shot("16-conversation.png");

  // A file dropped on the window becomes an attachment and opens in the preview.
  auto note = home_.root() / "notes.md";
  std::ofstream(note) << "# Notes\n\nA *dropped* file.\n";
  auto emitted = driver_->invoke("plugin:event|emit",
                                 {{"event", "window://drag-drop"}, {"payload", {{"paths", {note.string()}}}}});
  ASSERT_TRUE(emitted.contains("ok")) << emitted.dump();
  ASSERT_TRUE(eventually([&] { return text_of(".chip-name") == "notes.md"; })) << text_of(".composer");
  ASSERT_TRUE(driver_->click(".chip-name"));
  ASSERT_TRUE(eventually([&] { return text_of(".preview-body h1") == "Notes"; })) << text_of(".preview");
  shot("17-attachment-preview.png");
}

TEST_F(PageTest, TenThousandItemsOpenAndScroll) {
  ASSERT_NO_FATAL_FAILURE(onboard_local_user());
  ASSERT_TRUE(driver_->click("#new-desk"));
  ASSERT_TRUE(wait_for("input[aria-label='New desk name']"));
  ASSERT_TRUE(type("input[aria-label='New desk name']", "Archive", true));
  ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelector('.desk.active .desk-label')?.textContent;") == "Archive"; }));
  std::string desk_id = driver_->execute("return document.querySelector('.desk.active').dataset.deskId;");
  auto conv = driver_->invoke("create_conversation_for_desk", {{"deskId", desk_id}});
  ASSERT_TRUE(conv.contains("ok")) << conv.dump();
  int64_t cid = conv["ok"]["id"];
  std::string error;
  ASSERT_TRUE(seed_conversation_items(home_.db_path(), cid, 10000, &error)) << error;
  ASSERT_TRUE(exec_sql(home_.db_path(), "UPDATE conversations SET title = 'Ten thousand' WHERE id = " + std::to_string(cid),
                       &error))
      << error;

  // Back to the desk, so that its list is read again with the stored conversation.
  ASSERT_TRUE(driver_->click("button[title='Help Desk']"));
  ASSERT_TRUE(driver_->click("button[title^='Archive']"));
  // The row of this desk's conversation, not one of the list that was shown before it.
  const std::string row = "[...document.querySelectorAll('.conv-title')].find(b => b.textContent.includes('Ten thousand'))";
  ASSERT_TRUE(eventually([&] { return driver_->execute("return !!" + row + ";") == true; })) << text_of(".convs");
  // The first frame that shows rows already holds the whole list's height: 10,000 rows of about
  // 96 px, the ones not read yet held by placeholders (the pieces wait for that frame).
  auto first_frame = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const t0 = performance.now(); " + row + ".click();"
      "const look = () => {"
      "  const rows = document.querySelectorAll('.vrow');"
      "  if (!rows.length) return performance.now() - t0 > 60000 ? done('no rows') : requestAnimationFrame(look);"
      "  done([document.querySelector('.vspace').offsetHeight, !!document.querySelector('[data-row=seed_10000]')]);"
      "};"
      "requestAnimationFrame(look);");
  ASSERT_TRUE(first_frame.is_array()) << first_frame.dump();
  EXPECT_GT(first_frame[0].get<int>(), 9000 * 90) << first_frame.dump();
  EXPECT_EQ(first_frame[1], true) << first_frame.dump();
  ASSERT_TRUE(eventually([&] { return exists(".vrow") && !exists(".loading"); })) << text_of(".chat");
  // Only the rows near the view exist, and the view starts at the newest item.
  auto rows = driver_->execute("return document.querySelectorAll('.vrow').length;");
  EXPECT_GT(rows.get<int>(), 0);
  EXPECT_LT(rows.get<int>(), 200);
  EXPECT_TRUE(eventually([&] { return exists("[data-row=seed_10000]"); }));
  shot("18-long-conversation.png");

  // Scrolling to the top and to the middle brings those items.
  for (auto [fraction, id] : {std::pair{0.0, "seed_1"}, std::pair{0.5, "seed_5000"}}) {
    driver_->execute(
        "const l = document.querySelector('.vlist'); l.scrollTop = (l.scrollHeight - l.clientHeight) * arguments[0];"
        "l.dispatchEvent(new Event('scroll'));",
        Json::array({fraction}));
    if (fraction == 0.0)
      EXPECT_TRUE(eventually([&] { return exists(std::string("[data-row=") + id + "]"); })) << id;
    else
      EXPECT_TRUE(eventually([&] {
        return driver_->execute(
                   "return [...document.querySelectorAll('[data-row]')].some(r => Math.abs(+r.dataset.row.slice(5) - 5000)"
                   " < 1500);") == true;
      }));
    EXPECT_LT(driver_->execute("return document.querySelectorAll('.vrow').length;").get<int>(), 200);
  }
  shot("19-long-conversation-scrolled.png");

  // Asked with a first look, the answer's newest items come first and the whole list resolves as
  // the same list that a plain call gives, the first look's objects at its end.
  auto pieced = driver_->execute_async(
      "const [id, done] = [arguments[0], arguments[arguments.length - 1]]; let first = null;"
      "const q = window.__QUILLORA__;"
      "q.invoke('load_chat_message_items', {conversationId: id}, {firstLook: l => { first = l; }}).then(async all => {"
      "  const plain = await q.invoke('load_chat_message_items', {conversationId: id});"
      "  done([first.length, first[first.length - 1].item_id, all.length, all[all.length - first.length] === first[0],"
      "        JSON.stringify(all) === JSON.stringify(plain)]);"
      "}, e => done(String(e)));",
      Json::array({cid}));
  EXPECT_EQ(pieced, Json::array({100, "seed_10000", 10000, true, true})) << pieced.dump().substr(0, 300);

  // The web process gives the length with the newest items, and any piece asked for: the one that
  // holds the place the page shows comes first, and the pieces hold each earlier item once.
  for (int shown : {0, 10000}) {
    auto read = driver_->execute_async(
        "const [id, shown, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]]; let count = -1;"
        "const pieces = [];"
        "window.__QUILLORA__.invoke('load_chat_message_items', {conversationId: id}, {"
        "  firstLook: (l, n) => { count = n; }, near: () => shown,"
        "  piece: (items, at) => pieces.push([at, items.length, items[0].item_id === `seed_${at + 1}`])}).then(all => {"
        "  const first = pieces[0][0]; pieces.sort((a, b) => a[0] - b[0]); let next = 0, named = true;"
        "  for (const [at, n, ok] of pieces) { if (at !== next) break; next += n; named = named && ok; }"
        "  done([count, first, next, named, all.length]);"
        "}, e => done(String(e)));",
        Json::array({cid, shown}));
    ASSERT_TRUE(read.is_array()) << read.dump();
    EXPECT_EQ(read[0], 10000) << read.dump();
    if (shown == 0)
      EXPECT_EQ(read[1], 0) << read.dump();
    else
      EXPECT_GT(read[1].get<int>(), 9000) << read.dump();
    EXPECT_EQ(read[2], 9900) << read.dump();
    EXPECT_EQ(read[3], true) << read.dump();
    EXPECT_EQ(read[4], 10000) << read.dump();
  }
}

TEST_F(PageTest, ToolRoundOnARealServerThenTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(desk_with_everything("Tools"));
  on_turn([](const Json& request, size_t n) {
    if (n == 1) return tool_answer(request, "echo", {{"message", "hello from the page"}});
    return text_answer("The server echoed **hello from the page** back.");
  });

  send_message("Please echo hello from the page");
  // The tool call shows with its arguments and result, then the final answer.
  ASSERT_TRUE(eventually([&] { return text_of(".chat").find("echoed") != std::string::npos; }))
      << text_of(".chat");
  ASSERT_TRUE(eventually([&] { return exists(".tool.tool-success"); })) << text_of(".chat");
  EXPECT_NE(text_of(".tool-name").find("echo"), std::string::npos) << text_of(".tool-name");
  ASSERT_TRUE(driver_->click(".tool-head"));
  ASSERT_TRUE(wait_for(".tool-body"));
  std::string body = text_of(".tool-body");
  EXPECT_NE(body.find("\"message\": \"hello from the page\""), std::string::npos) << body;
  EXPECT_NE(body.find("Echo: hello from the page"), std::string::npos) << body;
  EXPECT_NE(text_of(".chat").find("Please echo hello from the page"), std::string::npos);
  EXPECT_EQ(driver_->execute("return document.querySelectorAll('.msg-user').length;"), 1) << text_of(".chat");
  EXPECT_TRUE(exists("#send")) << "the composer is ready for the next message";

  auto requests = turns();
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries the tool's result back under the call's id.
  EXPECT_NE(requests[1]["messages"].dump().find("toolu_page_1"), std::string::npos);
  EXPECT_NE(requests[1]["messages"].dump().find("Echo: hello from the page"), std::string::npos);
  shot("20-tool-round.png");
}

TEST_F(PageTest, StopDuringALongToolEndsTheTurnAndFreesTheComposer) {
  ASSERT_NO_FATAL_FAILURE(desk_with_everything("Slow tools"));
  on_turn([](const Json& request, size_t n) {
    if (n == 1) return tool_answer(request, "trigger-long-running-operation", {{"duration", 60}, {"steps", 60}});
    return text_answer("Back again.");
  });

  send_message("Run the long operation");
  ASSERT_TRUE(eventually([&] { return exists(".tool.tool-running") && exists("#stop"); })) << text_of(".chat");
  shot("21-tool-running.png");
  ASSERT_TRUE(driver_->click("#stop"));
  // Stopped before the tool's minute is up (the tool alone runs 60 s), and the composer takes a new
  // message.
  auto stopped_at = std::chrono::steady_clock::now();
  // The live "Stopped." gives way to the stored note once the items are read again.
  ASSERT_TRUE(eventually([&] {
    std::string chat = text_of(".chat");
    return (chat.find("Stopped.") != std::string::npos || chat.find("User cancelled interaction") != std::string::npos) &&
           exists("#send");
  }))
      << text_of(".chat");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(50));
  EXPECT_FALSE(exists(".tool.tool-running")) << text_of(".chat");
  EXPECT_EQ(driver_->execute("return document.querySelectorAll('.msg-user').length;"), 1) << text_of(".chat");
  shot("22-tool-stopped.png");

  send_message("Are you there?");
  ASSERT_TRUE(eventually([&] { return text_of(".chat").find("Back again.") != std::string::npos; })) << text_of(".chat");
  EXPECT_EQ(turns().size(), 2u);
  shot("23-after-stop.png");
}

}  // namespace
}  // namespace quillora::testing::e2e
