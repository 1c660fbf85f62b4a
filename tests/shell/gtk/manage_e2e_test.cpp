// The management screens in the real program: an API key checked with a provider and saved, the
// active model switched, an update offered, a vault entry found and deleted, a desk filled in by
// the model, a problem report delivered, and an MCP server added with a secret, connected, one of
// its tools called by hand and disconnected. Every outside service is a loopback mock.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <mutex>

#include "support/desktop_harness.hpp"
#include "support/mock_server.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing::e2e {
namespace {

// What the provider mock answers: the forced tool's input for a magic operation, else a short text.
Json manage_tool_input(const std::string& tool) {
  if (tool == "enrich_workspace")
    return {{"deskName", "Web Search"},
            {"deskCategory", "RESEARCH"},
            {"deskDescription", "Finds and compares pages on the web."},
            {"systemPrompt", "You are Tallisen, a careful research assistant. Echo the ids you retrieve."},
            {"workflowStarters",
             {"List my recent searches", "Show today's top stories", "Check saved pages for updates",
              "Get the page I read last", "Compare two product pages side by side"}},
            {"contextKeys", Json::array()}};
  if (tool == "create_bug_report")
    return {{"ticketName", "Answers stop after the first tool call"},
            {"problemSummary", "The conversation ends after a tool call because the tool result is not sent back."},
            {"potentialSolution", "Send the tool result back to the model and continue the round until it ends."}};
  return Json::object();
}

struct ManageMocks {
  // The model provider: a magic operation's forced tool is answered with its input above.
  ModelMock provider{false};
  MockServer webhook, updates;
  std::mutex mutex;
  std::vector<Json> webhook_posts;

  void start() {
    provider.forced_input(manage_tool_input);
    webhook.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mutex);
      webhook_posts.push_back(Json::parse(req.body, nullptr, false));
      res.set_content("{}", "application/json");
    });
    updates.server().Get("/mac/latest.json", [](const httplib::Request&, httplib::Response& res) {
      Json package = {{"url", "http://127.0.0.1:1/quillora-tallisen-9.9.9"}, {"signature", "dW50cnVzdGVk"}};
      Json manifest = {{"version", "9.9.9"},
                       {"notes", "Faster start and a calmer sidebar."},
                       {"pub_date", "2026-12-01T00:00:00Z"},
                       {"platforms", {{"linux-x86_64", package}, {"linux-aarch64", package}}}};
      res.set_content(manifest.dump(), "application/json");
    });
    // The driver is forked from this process: the mocks' listening sockets must not pass into it,
    // or the driver would seem to listen on their ports.
    for (MockServer* m : {&webhook, &updates})
      m->server().set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
      });
    webhook.start();
    updates.start();
  }
  size_t provider_count() { return provider.count(); }
  size_t webhook_count() {
    std::lock_guard l(mutex);
    return webhook_posts.size();
  }
};

class ManageScreensTest : public PageFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    mocks_.start();
    point_services_at_nothing(env_);
    env_["QUILLORA_ANTHROPIC_BASE_URL"] = mocks_.provider.url();
    env_["QUILLORA_FEEDBACK_WEBHOOK_URL"] = mocks_.webhook.url() + "/hook";
    env_["QUILLORA_UPDATE_URL"] = mocks_.updates.url();
    open_page(QT_EXECUTABLE, QT_SOURCE_DIR);
  }

  bool text_has(const std::string& css, const std::string& part) {
    return eventually([&] { return text_of(css).find(part) != std::string::npos; });
  }
  // Sets a field's value the way the page hears it: an input event, and a change event for lists.
  bool type(const std::string& css, const std::string& value) {
    return driver_->execute(
               "const e = document.querySelector(arguments[0]); if (!e) return false; e.focus();"
               "e.value = arguments[1]; e.dispatchEvent(new Event('input', {bubbles: true}));"
               "e.dispatchEvent(new Event('change', {bubbles: true})); return true;",
               Json::array({css, value})) == true;
  }
  // Clicks the button whose text is `label` inside `scope`.
  bool click_text(const std::string& scope, const std::string& label) {
    return driver_->execute(
               "const b = [...document.querySelectorAll(arguments[0] + ' button')].find(b => b.textContent.trim() ==="
               " arguments[1]); if (!b) return false; b.click(); return true;",
               Json::array({scope, label})) == true;
  }

  // A local user up to the main view, without an API key; dialogs that ask are answered yes.
  void enter_main_view() {
    ASSERT_TRUE(wait_for("#choose-local"));
    ASSERT_TRUE(driver_->click("#choose-local"));
    ASSERT_TRUE(wait_for("#local-continue"));
    ASSERT_TRUE(type("input[autocomplete=name]", "Ada Lovelace"));
    ASSERT_TRUE(type("input[autocomplete=email]", "ada@example.com"));
    ASSERT_TRUE(driver_->click("#local-continue"));
    ASSERT_TRUE(wait_for("#tour-continue")) << text_of("body");
    ASSERT_TRUE(driver_->click("#tour-continue"));
    ASSERT_TRUE(wait_for("#key-skip"));
    ASSERT_TRUE(driver_->click("#key-skip"));
    ASSERT_TRUE(wait_for(".frame")) << text_of("body");
    driver_->execute("window.confirm = () => true;");
  }
  void new_desk(const std::string& name) {
    ASSERT_TRUE(driver_->click("#new-desk"));
    ASSERT_TRUE(wait_for("input[aria-label='New desk name']"));
    ASSERT_TRUE(driver_->execute(
                    "const e = document.querySelector(\"input[aria-label='New desk name']\"); e.value = arguments[0];"
                    "e.dispatchEvent(new Event('input', {bubbles: true}));"
                    "e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;",
                    Json::array({name})) == true);
    ASSERT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == name; })) << text_of(".desks");
  }

  ManageMocks mocks_;
};

TEST_F(ManageScreensTest, KeyModelUpdateAndVault) {
  ASSERT_NO_FATAL_FAILURE(enter_main_view());
  ASSERT_TRUE(driver_->click("#open-settings"));
  ASSERT_TRUE(wait_for(".key-row[data-provider=anthropic]"));

  // A refused key is not saved; a good one is checked with the provider, saved and shown masked.
  const std::string key = "sk-ant-api03-e2e-secret-7731";
  ASSERT_TRUE(type(".key-row[data-provider=anthropic] input[type=password]", key));
  ASSERT_TRUE(click_text(".key-row[data-provider=anthropic]", "Check and save"));
  ASSERT_TRUE(text_has(".key-row[data-provider=anthropic]", "Key checked and saved.")) << text_of(".key-row");
  EXPECT_TRUE(text_has(".key-row[data-provider=anthropic] .badge", "Saved ••••••••7731"));
  EXPECT_EQ(text_of(".manage").find("e2e-secret"), std::string::npos);
  ASSERT_EQ(mocks_.provider.count(), 1u);
  EXPECT_EQ(mocks_.provider.last().header("x-api-key"), key);
  auto status = driver_->invoke("get_llm_api_key_status", {{"provider", "anthropic"}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["isSet"], true);

  // The active model, chosen among the models of providers with a key.
  ASSERT_TRUE(eventually([&] {
    return driver_->execute("return [...document.querySelectorAll('#active-model option:not([disabled])')].length;") ==
           3;
  }));
  std::string other = driver_->execute(
      "const s = document.querySelector('#active-model');"
      "return [...s.querySelectorAll('option:not([disabled])')].map(o => o.value).find(v => v !== s.value);");
  ASSERT_TRUE(type("#active-model", other));
  ASSERT_TRUE(text_has(".settings", "Model changed.")) << text_of(".settings");
  auto active = driver_->invoke("get_active_model");
  ASSERT_TRUE(active.contains("ok")) << active.dump();
  EXPECT_EQ(active["ok"]["provider"].get<std::string>() + "/" + active["ok"]["model"].get<std::string>(), other);

  // An update offered by the update service, with its notes.
  ASSERT_TRUE(driver_->click("#update-check"));
  ASSERT_TRUE(text_has(".update-offer", "Version 9.9.9 is available")) << text_of(".updates");
  EXPECT_TRUE(text_has(".update-offer", "Faster start"));
  EXPECT_TRUE(exists("#update-install"));
  EXPECT_TRUE(text_has("#magic-logs", "magic_logs"));
  shot("30-settings.png");

  // A vault entry found by its provider and deleted; the API key's entry stays.
  auto stored = driver_->invoke("vault_store_credential",
                                {{"value", "ghp-e2e-value"}, {"provider", "github"}, {"displayName", "GitHub token"}});
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  ASSERT_TRUE(driver_->click("[data-tab=vault]"));
  ASSERT_TRUE(text_has(".list-table", "GitHub token"));
  EXPECT_EQ(text_of(".manage").find("ghp-e2e-value"), std::string::npos);
  ASSERT_TRUE(type("#vault-search", "github"));
  ASSERT_TRUE(click_text(".vault form", "Search"));
  ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelectorAll('.list-table tbody tr').length;") == 1; }));
  shot("31-vault.png");
  ASSERT_TRUE(driver_->click("button[aria-label='Delete GitHub token']"));
  ASSERT_TRUE(text_has("#vault-info", "Deleted \"GitHub token\"."));
  EXPECT_TRUE(text_has(".vault", "Nothing stored for \"github\"."));
  auto left = driver_->invoke("vault_list_credentials");
  ASSERT_TRUE(left.contains("ok")) << left.dump();
  ASSERT_EQ(left["ok"].size(), 1u) << left.dump();
  EXPECT_EQ(left["ok"][0]["provider"], "anthropic");
}

TEST_F(ManageScreensTest, DeskFillInPromptsAndProblemReport) {
  ASSERT_NO_FATAL_FAILURE(enter_main_view());
  auto set = driver_->invoke("set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-e2e-0001"}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  new_desk("Scratch");

  // The desk filled in by the model from the servers screen: the proposal fills the desk's
  // settings, and is stored once saved.
  ASSERT_TRUE(driver_->click("#open-servers"));
  ASSERT_TRUE(wait_for("#desk-fill-from-servers"));
  EXPECT_TRUE(text_has(".servers", "No MCP servers in this desk yet.") || exists(".servers .error"));
  ASSERT_TRUE(driver_->click("#desk-fill-from-servers"));
  ASSERT_TRUE(wait_for("#desk-fill-proposal")) << text_of(".manage");
  EXPECT_EQ(driver_->execute("return document.querySelector('#desk-name').value;"), "Web Search");
  EXPECT_TRUE(text_has("#desk-fill-proposal", "Compare two product pages side by side"));
  shot("32-mcp-servers-fill-in.png");
  ASSERT_TRUE(driver_->click("#desk-save"));
  ASSERT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == "Web Search"; })) << text_of(".desks");
  auto desks = driver_->invoke("get_desks");
  ASSERT_TRUE(desks.contains("ok")) << desks.dump();
  bool applied = false;
  for (const auto& d : desks["ok"])
    if (d["name"] == "Web Search")
      applied = d["systemPrompt"] == manage_tool_input("enrich_workspace")["systemPrompt"] && d["category"] == "research";
  EXPECT_TRUE(applied) << desks.dump();

  // A saved prompt with a variable, made in the library.
  ASSERT_TRUE(driver_->click("[data-tab=prompts]"));
  ASSERT_TRUE(driver_->click("#prompt-new"));
  ASSERT_TRUE(type("#prompt-title", "Weekly summary"));
  ASSERT_TRUE(type("#prompt-content", "Summarise the week of {{team}} in five lines."));
  ASSERT_TRUE(wait_for("[data-var=team]"));
  ASSERT_TRUE(driver_->click("#prompt-save"));
  ASSERT_TRUE(text_has(".prompt-list", "Weekly summary")) << text_of(".prompts");
  shot("33-prompts.png");
  ASSERT_TRUE(driver_->click("#manage-close"));

  // A problem report from a conversation, analysed by the model and delivered to the receiver.
  ASSERT_TRUE(driver_->click("#new-conversation"));
  ASSERT_TRUE(wait_for("#report-problem"));
  ASSERT_TRUE(driver_->click("#report-problem"));
  ASSERT_TRUE(type("#feedback-text", "The answer stopped after the first tool call."));
  ASSERT_TRUE(driver_->click("#feedback-send"));
  ASSERT_TRUE(text_has("#feedback-result", "Thank you: your report was sent.")) << text_of(".magic-panel");
  ASSERT_EQ(mocks_.webhook_count(), 1u);
  {
    std::lock_guard l(mocks_.mutex);
    EXPECT_NE(mocks_.webhook_posts[0].dump().find("Answers stop after the first tool call"), std::string::npos)
        << mocks_.webhook_posts[0].dump();
  }
  shot("34-problem-report.png");
}

TEST_F(ManageScreensTest, McpServerWithSecretConnectedCalledAndDisconnected) {
  ASSERT_NO_FATAL_FAILURE(enter_main_view());
  auto probe = driver_->invoke("mcp_list_servers", {{"deskId", "none"}});
  if (probe.contains("error") && probe["error"].get<std::string>().find("not found") != std::string::npos)
    GTEST_SKIP() << "this build has no MCP server commands (mcp_list_servers, mcp_add_server, mcp_test_connection, "
                    "mcp_connect_server, mcp_disconnect_server, mcp_call_server_tool): "
                 << probe.dump();
  new_desk("Tools");
  ASSERT_TRUE(driver_->click("#open-servers"));
  ASSERT_TRUE(driver_->click("#server-add"));
  ASSERT_TRUE(type("#server-name", "fixture"));
  ASSERT_TRUE(type("#server-command", "node"));
  ASSERT_TRUE(driver_->click("#server-arg-add"));
  ASSERT_TRUE(type(".arg input[aria-label='Argument 1']", std::string(QT_SOURCE_DIR) + "/tests/peers/mcp_fixture_server.mjs"));
  // The secret reaches the server only through the vault: it names every tool of the fixture. It is
  // shorter than the values the program cleans from a server's texts, which would show a longer one
  // as "[redacted]" in the names.
  ASSERT_TRUE(click_text(".server-form", "Add environment variable"));
  ASSERT_TRUE(type(".pair input[aria-label='Environment variable name']", "FIXTURE_TOOL_PREFIX"));
  ASSERT_TRUE(type(".pair input[aria-label='Environment variable value']", "vault_"));
  ASSERT_EQ(driver_->execute("return document.querySelector('.pair input[aria-label=\"Environment variable value\"]').type;"),
            "password");
  ASSERT_TRUE(driver_->click("#server-test"));
  ASSERT_TRUE(text_has("#server-test-result", "Connected: 7 tools")) << text_of(".server-form");
  shot("35-mcp-server-form.png");
  ASSERT_TRUE(driver_->click("#server-save"));
  ASSERT_TRUE(text_has(".server .server-status", "Connected")) << text_of(".servers");
  auto vault = driver_->invoke("vault_list_credentials");
  ASSERT_TRUE(vault.contains("ok")) << vault.dump();
  EXPECT_NE(vault["ok"].dump().find("FIXTURE_TOOL_PREFIX"), std::string::npos) << vault.dump();
  EXPECT_EQ(vault["ok"].dump().find("vault_\""), std::string::npos);

  // A tool called by hand through the form built from its schema.
  ASSERT_TRUE(driver_->execute("const s = document.querySelector('summary[data-tool=vault_echo]'); if (!s) return false;"
                               "s.click(); return true;") == true)
      << text_of(".server-details");
  ASSERT_TRUE(wait_for("form[aria-label='Call vault_echo'] [data-field=text] input"));
  ASSERT_TRUE(type("form[aria-label='Call vault_echo'] [data-field=text] input", "hello from the form"));
  ASSERT_TRUE(click_text("form[aria-label='Call vault_echo']", "Call tool"));
  ASSERT_TRUE(text_has(".tool-result", "hello from the form")) << text_of(".tool-runner");
  shot("36-mcp-tool-call.png");

  // Editing shows the stored secret masked, never its value.
  ASSERT_TRUE(driver_->click("button[aria-label='Edit fixture']"));
  ASSERT_TRUE(wait_for(".masked"));
  EXPECT_EQ(text_of(".server-form").find("vault_"), std::string::npos);
  ASSERT_TRUE(click_text(".server-form", "Cancel"));

  ASSERT_TRUE(click_text(".server", "Disconnect"));
  ASSERT_TRUE(text_has(".server .server-status", "Disconnected")) << text_of(".servers");
}

}  // namespace
}  // namespace quillora::testing::e2e
