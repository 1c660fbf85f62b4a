/*
 * Exercises feedback submission from the text helpers up to the HTTP request that the webhook
 * receives. The helpers are checked with tables of inputs and expected texts; the command tests
 * run submit_feedback in a test app with a scripted model and local servers. The command gathers
 * the user, the desk's servers and the conversation's tool executions, has the model turn them
 * into a bug report, and posts the ticket to the address in QUILLORA_FEEDBACK_WEBHOOK_URL. A test
 * that expects a ticket must therefore set that variable and queue a model answer before it
 * submits.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "feedback/feedback.hpp"
#include "magic/prompt_builder.hpp"
#include "support/dropping_peer.hpp"
#include "support/fake_model_client.hpp"
#include "support/mock_server.hpp"
#include "support/stored_items.hpp"
#include "support/test_app.hpp"
#include "support/test_helpers.hpp"

using namespace quillora;
using namespace quillora::feedback;
using quillora::testing::StoredItem;

namespace {

// The presence of an error decides the status, not its text: an empty string still gives FAILED.
// Braced initialisers are evaluated from left to right, so error is tested before it is moved
// from.
ToolExecutionDetail execution(std::string name, std::optional<std::string> error, magic::SortedJson parameters,
                              uint64_t size = 10, int64_t time = 5) {
  return {std::move(name), error ? "FAILED" : "SUCCESS", std::move(parameters), size, std::move(error), time};
}

TEST(FeedbackActionSequence, Lines) {
  using J = magic::SortedJson;
  // SortedJson puts the keys in order, so "g", written first, comes last. Of the seven, a to e are
  // shown, and f and g become "2 more parameters". Null and an empty array both read "[complex
  // object]", and "x\ny\r" comes out as "x y".
  J seven = {{"g", 7}, {"a", 1}, {"b", true}, {"c", nullptr}, {"d", J::array()}, {"e", "x\ny\r"}, {"f", 2.5}};
  // One key past the limit of five, where the summary line first appears; the five-key value below
  // sits exactly on the limit and has none.
  J six = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}};
  J five = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  struct Row {
    std::vector<ToolExecutionDetail> executions;
    std::string expected;
  };
  // Parameters that are not an object, here an array and a plain text, give no parameter lines. An
  // empty error leaves nothing after the arrow, while a failed execution without any error reads
  // "Unknown error"; that row is built directly because execution() cannot make that combination.
  const Row rows[] = {
      {{}, "No tool executions recorded"},
      {{execution("read\nfile\r", std::nullopt, J::object(), 1234, 56)},
       "### Action Sequence\n**read file:** [SUCCESS] → 1234 chars (56ms)\n\n"},
      {{execution("w", std::string(""), J::array({1}), 0, 7), execution("x", std::string("bad\nthing"), "text", 0, 8)},
       "### Action Sequence\n**w:** [FAILED] →  (7ms)\n\n**x:** [FAILED] → bad thing (8ms)\n\n"},
      {{ToolExecutionDetail{"y", "FAILED", J::object(), 0, std::nullopt, 1}},
       "### Action Sequence\n**y:** [FAILED] → Unknown error (1ms)\n\n"},
      {{execution("t", std::nullopt, seven, 1, 2)},
       "### Action Sequence\n**t:** [SUCCESS] → 1 chars (2ms)\n⎿ a: 1\n⎿ b: true\n⎿ c: [complex object]\n⎿ d: "
       "[complex object]\n⎿ e: x y\n⎿ ... 2 more parameters\n\n"},
      {{execution("t", std::nullopt, six, 1, 2)},
       "### Action Sequence\n**t:** [SUCCESS] → 1 chars (2ms)\n⎿ a: 1\n⎿ b: 2\n⎿ c: 3\n⎿ d: 4\n⎿ e: 5\n⎿ ... 1 more "
       "parameters\n\n"},
      {{execution("t", std::nullopt, five, 1, 2)},
       "### Action Sequence\n**t:** [SUCCESS] → 1 chars (2ms)\n⎿ a: 1\n⎿ b: 2\n⎿ c: 3\n⎿ d: 4\n⎿ e: 5\n\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_action_sequence(r.executions), r.expected);

  // Long texts are cut at 100 bytes, never inside a character.
  struct Cut {
    std::string value;
    std::string shown;
  };
  // In UTF-8 "é" takes two bytes and "€" three. After 99 letters "é" would end at byte 101, so it
  // is dropped whole; after 98 it ends at byte 100 and stays. "€" after 98 letters would also end
  // at 101. A text of exactly 100 bytes gets no dots.
  const Cut cuts[] = {
      {std::string(150, 'a'), std::string(100, 'a') + "..."},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(99, 'a') + "é" + "zz", std::string(99, 'a') + "..."},
      {std::string(98, 'a') + "é" + "zz", std::string(98, 'a') + "é..."},
      {std::string(98, 'a') + "€zz", std::string(98, 'a') + "..."},
  };
  for (const auto& c : cuts) {
    std::string text = format_action_sequence({execution("t", std::nullopt, J{{"q", c.value}}, 1, 2)});
    // The line break in the searched text fixes where the shown value ends, so a longer cut would
    // not match.
    EXPECT_NE(text.find("⎿ q: " + c.shown + "\n"), std::string::npos) << text;
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

TEST(FeedbackServers, PackageName) {
  struct Row {
    std::optional<std::string> command, args;
    std::string expected;
  };
  // The argument after the first "-y" is the package, so the second row gives "a" and not "b".
  // When "-y" comes last, is followed by something other than a text, or the arguments are not
  // JSON, the command is used instead, and without a command the answer is "unknown".
  const Row rows[] = {
      {"npx", R"(["-y","@acme/server","--flag"])", "@acme/server"},
      {"npx", R"(["--x","-y","a","-y","b"])", "a"},
      {"npx", R"(["a","-y"])", "npx"},
      {std::nullopt, R"(["a"])", "unknown"},
      {"node", "not json", "node"},
      {"node", R"(["-y", 3])", "node"},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& r : rows) EXPECT_EQ(package_name_of(r.command, r.args), r.expected) << r.args.value_or("null");
}

TEST(FeedbackAnalysis, MembersAndDefaults) {
  Analysis full = read_analysis(Json{{"ticketName", "T"}, {"problemSummary", "P"}, {"potentialSolution", "S"}});
  EXPECT_EQ(full.ticket_name, "T");
  EXPECT_EQ(full.problem_summary, "P");
  EXPECT_EQ(full.potential_solution, "S");
  // A member of the wrong type, an array and a bare text all fall back to the defaults rather than
  // failing, so a poor model answer still makes a ticket.
  for (Json other : {Json{{"ticketName", 3}}, Json::array(), Json("text")}) {
    Analysis a = read_analysis(other);
    EXPECT_EQ(a.ticket_name, "Bug Report");
    EXPECT_EQ(a.problem_summary, "No summary available");
    EXPECT_EQ(a.potential_solution, "No solution suggested");
  }
}

// A signed-in user, a conversation with tool executions and a desk with MCP servers.
class FeedbackCommand : public ::testing::Test {
 protected:
  FeedbackCommand() {
    // Puts the scripted model's services into the app's state, which is how the command comes to
    // ask the model that the tests control.
    app.app->states().manage(std::make_shared<magic::MagicServices>(model.services()));
    conversation = quillora::testing::add_conversation("desk-7");
    auto c = quillora::testing::test_db();
    // Ada is the expected user: session s2 is the latest active one, and s3 is later still but
    // inactive. The server 'off' is inactive and must not be listed, and 'local' has no arguments,
    // so its command stands in for the package name.
    quillora::testing::run_sql(c, R"(
      INSERT INTO users (id, email, name) VALUES (1, 'old@example.com', 'Old'), (2, 'ada@example.com', 'Ada');
      INSERT INTO user_sessions (user_id, session_token, is_active, last_accessed)
        VALUES (1, 's1', 1, '2024-01-01 00:00:00'), (2, 's2', 1, '2025-01-01 00:00:00'),
               (1, 's3', 0, '2026-01-01 00:00:00');
      INSERT INTO mcp_servers (desk_id, name, transport_type, command, args, is_active) VALUES
        ('desk-7', 'files', 'stdio', 'npx', '["-y","@acme/files"]', 1),
        ('desk-7', 'off', 'stdio', 'npx', '["-y","@acme/off"]', 0),
        ('desk-7', 'local', 'stdio', 'node', NULL, 1);
    )");
    quillora::testing::add_item(conversation, {"user", std::string("show files")});
    // The result "abcdé" has five characters but six bytes, and the expected texts say "6 chars":
    // the size is counted in bytes.
    quillora::testing::add_item(conversation,
                                {"tool_execution", std::nullopt, "list", R"({"dir":"/tmp"})", "abcdé", std::nullopt, 42});
    // The stored parameters "oops" are not JSON; the prompt is expected to show them as {} and the
    // ticket to show no parameter lines.
    quillora::testing::add_item(conversation,
                                {"tool_execution", std::nullopt, "write", "oops", std::nullopt, std::string("denied"), 3});
  }

  // The id is read at the time of the call, so the constructor must have stored the conversation
  // first.
  Result<Json> submit(const std::string& text = "Saving fails") {
    return app.call("submit_feedback", {{"feedback", text}, {"conversationId", conversation}, {"deskId", "desk-7"}});
  }
  std::string start_webhook(int status) {
    // The handler records each request before it answers, so once submit() has returned, the
    // ticket can be looked up in received.
    webhook.server().Post(kWebhookPath, [this, status](const httplib::Request& r, httplib::Response& res) {
      received.add(r);
      res.status = status;
      if (status >= 300) res.set_content("upstream said no", "text/plain");
    });
    return webhook.start() + kWebhookPath;
  }

  // Two tests search the captured log for this path, so it has to be a text that would not turn up
  // there by chance.
  static constexpr const char* kWebhookPath = "/0123456789abcdefghijklmnopqrstuv";
  quillora::testing::TestApp app;
  quillora::testing::FakeModel model;
  quillora::testing::MockServer webhook;
  quillora::testing::Received received;
  int64_t conversation = 0;
};

TEST_F(FeedbackCommand, PostsTheAnalysedTicket) {
  // start_webhook runs as the argument, so the server is already listening when the variable gets
  // its address.
  quillora::testing::EnvVar url("QUILLORA_FEEDBACK_WEBHOOK_URL", start_webhook(200));
  quillora::testing::LogCapture logs;
  model.answer_tool("create_bug_report", Json{{"ticketName", "File writes denied in files server"},
                                              {"problemSummary", "The write tool was refused."},
                                              {"potentialSolution", "Grant write access."}});
  auto answer = submit();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));

  // The analysis request: the bug report kind with the gathered context.
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].overrides.model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(requests[0].overrides.max_tokens, 2000u);
  EXPECT_EQ(requests[0].forced_tool, "create_bug_report");
  std::string prompt = requests[0].messages[0]["content"].get<std::string>();
  // The prompt and the ticket lay out the same executions differently. Here a failure reads
  // "Error: denied" and parameters are indented JSON, {} included; the ticket below has just
  // "denied" and one line for each parameter.
  EXPECT_NE(prompt.find("USER FEEDBACK:\nSaving fails\n\nUSER INFORMATION:\nName: Ada\nEmail: ada@example.com\n\n"
                        "MCP SERVERS CONNECTED:\n- files: @acme/files\n- local: node\n\nTOOL EXECUTION HISTORY:\n"
                        "Tool: list [SUCCESS] → 6 chars (42ms)\nParameters: {\n  \"dir\": \"/tmp\"\n}\n\n"
                        "Tool: write [FAILED] → Error: denied (3ms)\nParameters: {}\n\n"),
            std::string::npos)
      << prompt;

  // Stops the test when no request arrived, before the first element is bound below.
  ASSERT_EQ(received.requests.size(), 1u);
  auto& [headers, body] = received.requests[0];
  EXPECT_EQ(headers.find("Content-Type")->second, "application/json");
  // The four line breaks before the solution heading are expected: the action sequence ends with a
  // blank line of its own, and the ticket adds another before the next section.
  const std::string description =
      "### User Feedback\nSaving fails\n\n### Problem Summary\nThe write tool was refused.\n\n### Action Sequence\n"
      "**list:** [SUCCESS] → 6 chars (42ms)\n⎿ dir: /tmp\n\n**write:** [FAILED] → denied (3ms)\n\n\n\n"
      "### Potential Solution\nGrant write access.\n\n### Environment\n- App Version: 0.7.0\n- Platform: linux\n"
      "- User: Ada (ada@example.com)";
  // Comparing the serialised text also fixes the order of the members, which a comparison of
  // parsed JSON might not notice.
  EXPECT_EQ(body, Json({{"userName", "Ada"},
                        {"userEmail", "ada@example.com"},
                        {"ticketName", "File writes denied in files server"},
                        {"ticketDescription", description}})
                      .dump());
  // The webhook path must stay out of the log after a successful post as well as after the
  // failures tested below.
  for (const auto& line : logs.lines) EXPECT_EQ(line.find(kWebhookPath), std::string::npos) << line;
}

TEST_F(FeedbackCommand, FailureTexts) {
  struct Row {
    const char* name;
    int status;  // 0: nobody listens
    bool model_fails;
    std::string error;
  };
  // A 204 counts as posted just like a 200. For an error status, the message has the code and its
  // reason but not the body that the server sent. In the last row the webhook would accept the
  // ticket, so the error can only come from the analysis.
  const Row rows[] = {
      {"accepted", 204, false, ""},
      {"server error", 500, false, "Feedback service returned error (500 Internal Server Error). Please try again later."},
      {"not found", 404, false, "Feedback service returned error (404 Not Found). Please try again later."},
      {"unreachable", 0, false, "Failed to submit feedback. Please check your connection and try again."},
      {"analysis fails", 200, true, "Magic operation request failed: overloaded"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quillora::testing::MockServer peer;
    std::string url;
    if (r.status) {
      // Each row has a server of its own, because a handler answers with one fixed status. Holding
      // r by reference is fine here, since rows outlives the peer.
      peer.server().Post(kWebhookPath, [&r](const httplib::Request&, httplib::Response& res) {
        res.status = r.status;
        res.set_content("body", "text/plain");
      });
      url = peer.start() + kWebhookPath;
    } else {
      url = std::string("http://127.0.0.1:1") + kWebhookPath;  // privileged: nobody listens there
    }
    quillora::testing::EnvVar env("QUILLORA_FEEDBACK_WEBHOOK_URL", url);
    quillora::testing::LogCapture logs;
    if (r.model_fails) model.answer_error("overloaded");
    else model.answer_tool("create_bug_report", Json{{"ticketName", 5}});
    auto answer = submit();
    if (r.error.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), r.error);
    }
    for (const auto& line : logs.lines) EXPECT_EQ(line.find(kWebhookPath), std::string::npos) << line;
  }
}

TEST_F(FeedbackCommand, UnknownUserAndNoToolExecutions) {
  quillora::testing::EnvVar url("QUILLORA_FEEDBACK_WEBHOOK_URL", start_webhook(200));
  auto c = quillora::testing::test_db();
  // With no active session left there is no signed-in user, so the placeholder name and address
  // are expected.
  quillora::testing::run_sql(c, "UPDATE user_sessions SET is_active = 0");
  // A new conversation without items, since the one from the fixture already holds two tool
  // executions.
  int64_t empty = quillora::testing::add_conversation("desk-7");
  model.answer_tool("create_bug_report", Json::object());
  auto answer = app.call("submit_feedback", {{"feedback", "x"}, {"conversationId", empty}, {"deskId", "desk-7"}});
  ASSERT_TRUE(answer) << answer.error();
  // at(0) throws when nothing was posted, so a lost request fails the test instead of reading past
  // the end.
  Json body = Json::parse(received.requests.at(0).second);
  EXPECT_EQ(body["userName"], "Unknown User");
  EXPECT_EQ(body["userEmail"], magic::kUnknownUserEmail);
  EXPECT_EQ(body["ticketName"], "Bug Report");
  // With no executions the sentence has no blank line of its own, so only one separates it from
  // the next heading.
  EXPECT_NE(body["ticketDescription"].get<std::string>().find(
                "### Problem Summary\nNo summary available\n\nNo tool executions recorded\n\n### Potential Solution\n"
                "No solution suggested\n"),
            std::string::npos);
  std::string prompt = model.requests().at(0).messages[0]["content"].get<std::string>();
  // The model's prompt leaves the history section empty, whereas the ticket puts a sentence there.
  EXPECT_NE(prompt.find("TOOL EXECUTION HISTORY:\n\n\n"), std::string::npos);
}

TEST_F(FeedbackCommand, StoredRowsThatCannotBeReadStopBeforeTheModel) {
  auto c = quillora::testing::test_db();
  // The third value, the tool's name in the fixture's items, is missing, and that makes the row
  // unreadable.
  quillora::testing::add_item(conversation, {"tool_execution", std::nullopt, std::nullopt, "{}", "r"});
  auto answer = submit();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to collect tool executions: ")) << answer.error();
  // Gathering comes before the analysis, so a failure there must not cost a model request.
  EXPECT_TRUE(model.requests().empty());

  // A conversation id without any rows gives an empty list and not an error.
  auto executions = get_conversation_tool_executions(conversation + 50);
  ASSERT_TRUE(executions);
  EXPECT_TRUE(executions->empty());
}

// The webhook's status line decides, once: a 2xx is a posted ticket even when its body never
// ends, a redirect that would drop the ticket is a failure with its status, and a redirect that
// keeps it is followed.
TEST_F(FeedbackCommand, TheStatusLineDecides) {
  // Shared with the server's threads, which may outlive this test's body.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool body_may_end = false, body_ended = false;
    std::vector<std::string> at_target;
  };
  auto shared = std::make_shared<Shared>();
  auto& s = webhook.server();
  s.Post("/stalls", [shared](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    // The status line and headers go out before the body is produced, so the client can see the
    // 201 while the body is still held back.
    res.set_chunked_content_provider("application/json", [shared](size_t, httplib::DataSink& sink) {
      sink.write("{", 1);
      std::unique_lock l(shared->mutex);
      // The wait gives up after 30 seconds, so the server thread ends even if an assertion leaves
      // the test before the flag is set. A client that waited for the body would by then find
      // body_ended set, and the check below would fail.
      shared->cv.wait_for(l, std::chrono::seconds(30), [&] { return shared->body_may_end; });
      sink.write("}", 1);
      sink.done();
      shared->body_ended = true;
      return true;
    });
  });
  // The status is captured by value, because the handlers run long after this loop variable is
  // gone.
  for (int status : {301, 302, 303, 307, 308})
    s.Post("/moved-" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "/target");
      res.set_content("moved", "text/plain");
    });
  // The method is stored along with the body so that a redirect followed as an empty GET can be
  // told from the ticket itself. That is also why the target is registered for both methods.
  auto target = [shared](const httplib::Request& r, httplib::Response& res) {
    std::lock_guard l(shared->mutex);
    shared->at_target.push_back(r.method + " " + r.body);
    res.status = 200;
  };
  s.Post("/target", target);
  s.Get("/target", target);
  const std::string base = webhook.start();
  struct Row {
    std::string path;
    std::string error;  // empty: posted
    bool reaches_target;
  };
  // Clients commonly turn a POST into a GET without a body after a 301, 302 or 303, which would
  // lose the ticket. 307 and 308 require the same method and body, so following them delivers it.
  const Row rows[] = {
      {"/stalls", "", false},
      {"/moved-301", "Feedback service returned error (301 Moved Permanently). Please try again later.", false},
      {"/moved-302", "Feedback service returned error (302 Found). Please try again later.", false},
      {"/moved-303", "Feedback service returned error (303 See Other). Please try again later.", false},
      {"/moved-307", "", true},
      {"/moved-308", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    quillora::testing::EnvVar url("QUILLORA_FEEDBACK_WEBHOOK_URL", base + row.path);
    model.answer_tool("create_bug_report", Json{{"ticketName", "T"}});
    size_t before = 0;
    {
      // The lock must be released before submit(), because the target's handler takes the same
      // mutex and the command would otherwise wait for an answer that cannot come. The size is
      // noted because at_target keeps growing from row to row.
      std::lock_guard l(shared->mutex);
      before = shared->at_target.size();
    }
    auto answer = submit();
    if (row.error.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), row.error);
    }
    // Covers the reads of at_target and of body_ended, both of which server threads write under
    // this mutex.
    std::lock_guard l(shared->mutex);
    ASSERT_EQ(shared->at_target.size(), before + (row.reaches_target ? 1 : 0));
    if (row.reaches_target) {
      EXPECT_TRUE(shared->at_target.back().starts_with("POST {\"userName\":\"Ada\"")) << shared->at_target.back();
    }
    if (row.path == "/stalls") {
      EXPECT_FALSE(shared->body_ended) << "the answer waited for the body";
    }
  }
  {
    // Lets the stalled handler finish now instead of after its 30 seconds. The flag is set under
    // the mutex, so the handler cannot miss the change between its check and its wait.
    std::lock_guard l(shared->mutex);
    shared->body_may_end = true;
  }
  shared->cv.notify_all();
}

// A webhook that drops its kept-alive connection as the next ticket arrives gets that ticket once.
TEST_F(FeedbackCommand, ATicketIsPostedOnceWhenAKeptConnectionDrops) {
  quillora::testing::DroppingPeer peer("{}");
  quillora::testing::EnvVar url("QUILLORA_FEEDBACK_WEBHOOK_URL", peer.url() + kWebhookPath);
  // The first ticket leaves a connection that the client may keep, and the second is the one that
  // meets the drop.
  for (int i = 0; i < 2; ++i) {
    model.answer_tool("create_bug_report", Json{{"ticketName", "Ticket " + std::to_string(i)}});
    auto answer = submit();
    ASSERT_TRUE(answer) << answer.error();
  }
  auto tickets = peer.bodies();
  // A lost second ticket would give 1 here and one sent twice would give 3.
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_NE(tickets[1].find("Ticket 1"), std::string::npos);
}

}  // namespace
