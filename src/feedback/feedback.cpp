/*
 * Takes a problem report through to a posted ticket. submit_feedback first reads the user, the
 * tool executions and the desk's servers in one offloaded call, and each of those readers opens
 * its own connection, so no database handle is held during the network calls. The collected data
 * goes to the model as one JSON context, and read_analysis takes three texts from the answer.
 * These are joined with the report and a readable action list, packed as a JSON body and sent. A
 * step that fails ends the command with an error text, so a ticket is sent only after all earlier
 * steps have succeeded.
 */
#include "feedback/feedback.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/database.hpp"
#include "db/typed_columns.hpp"
#include "logging/log.hpp"
#include "magic/prompt_builder.hpp"
#include "magic/runner.hpp"
#include "magic/stored_text.hpp"
#include "runtime/http_client.hpp"
#include "logging/redaction.hpp"
#include "runtime/settings.hpp"

namespace quillora::feedback {

using magic::SortedJson;
using magic::stored_optional_text;
using magic::stored_text;

namespace {

// With seven stored parameters, format_action_sequence writes five lines and then "... 2 more
// parameters".
constexpr size_t kShownParameters = 5;
// Counted in bytes, not characters; the "..." that marks a cut text comes on top.
constexpr size_t kShownTextBytes = 100;
constexpr auto kWebhookTimeout = std::chrono::seconds(30);

// Finding the path and opening the file fail with the same prefix, so callers can pass the error
// on unchanged.
Result<db::Connection> connect() {
  auto path = db::get_database_path();
  if (!path) return fail("Failed to get database connection: " + path.error());
  auto conn = db::sqlite_open_connection(*path);
  if (!conn) return fail("Failed to get database connection: " + conn.error());
  return conn;
}

// Line feeds become blanks, carriage returns go.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out.push_back(' ');
    else if (c != '\r') out.push_back(c);
  }
  return out;
}

// At most `limit` bytes, never ending inside a character.
std::string_view utf8_prefix(std::string_view text, size_t limit) {
  // This return also guards the loop below: past it, `limit` is less than the size, so text[cut]
  // is a valid index.
  if (text.size() <= limit) return text;
  // Bytes of the form 10xxxxxx continue a character. With a limit of 100 and a three-byte
  // character on bytes 99 to 101, text[100] is such a byte, so the cut moves back to 99 and the
  // whole character is dropped.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Null, arrays and objects match none of the tests and end up as "[complex object]".
std::string shown_value(const SortedJson& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return dump_json(v);
  if (v.is_string()) {
    // Flattened before it is measured, so the limit applies to the text as shown and a parameter
    // stays on one line of the ticket.
    std::string text = one_line(v.get_ref<const std::string&>());
    if (text.size() > kShownTextBytes) return std::string(utf8_prefix(text, kShownTextBytes)) + "...";
    return text;
  }
  return "[complex object]";
}

// The webhook address stays out of every log line, also inside a transport error.
std::string without_address(std::string text, const std::string& url) {
  // An empty search text is found at every position, so without this return the loop below would
  // never end.
  if (url.empty()) return text;
  for (size_t at; (at = text.find(url)) != std::string::npos;) text.replace(at, url.size(), "<webhook>");
  return text;
}

}  // namespace

// The parameters are held as SortedJson and converted here to the Json type of the surrounding
// context. The "error" key is written for successful executions too.
Json ToolExecutionDetail::to_json() const {
  return Json{{"name", name},
              {"status", status},
              {"parameters", Json(parameters)},
              {"resultSizeChars", result_size_chars},
              {"error", or_null(error)},
              {"executionTimeMs", execution_time_ms}};
}

// The join leaves out sessions whose user row is gone. LIMIT 1 means a single step is enough.
Result<std::pair<std::string, std::string>> get_current_user_info() {
  QT_TRY(auto conn, connect());
  auto st = conn.prepare(
      "SELECT u.name, u.email\n"
      "         FROM users u\n"
      "         JOIN user_sessions s ON u.id = s.user_id\n"
      "         WHERE s.is_active = 1\n"
      "         ORDER BY s.last_accessed DESC\n"
      "         LIMIT 1");
  if (!st) return fail("Failed to prepare query: " + st.error());
  auto row = st->step();
  if (!row) return fail("Failed to query user info: " + row.error());
  // Having no active session is not a failure: the report goes on under the placeholder user.
  if (!*row) return std::pair<std::string, std::string>{"Unknown User", magic::kUnknownUserEmail};
  auto name = stored_text(*st, 0, "name");
  if (!name) return fail("Failed to get user info: " + name.error());
  auto email = stored_text(*st, 1, "email");
  if (!email) return fail("Failed to get user info: " + email.error());
  return std::pair{std::move(*name), std::move(*email)};
}

// Rows come back by round and then by sequence within the round; format_action_sequence lists them
// in this order without sorting again.
Result<std::vector<ToolExecutionDetail>> get_conversation_tool_executions(int64_t conversation_id) {
  QT_TRY(auto conn, connect());
  auto st = conn.prepare(
      "SELECT tool_name, parameters, result, error, execution_time_ms\n"
      "         FROM chat_message_items\n"
      "         WHERE conversation_id = ?1 AND item_type = 'tool_execution'\n"
      "         ORDER BY round_number ASC, sequence ASC");
  if (!st) return fail("Failed to prepare query: " + st.error());
  st->bind(1, conversation_id);
  std::vector<ToolExecutionDetail> out;
  // `first` only picks the error prefix: a failure at the first step is reported as a failed
  // query, a later one as a failed collection.
  for (bool first = true;; first = false) {
    auto more = st->step();
    if (!more)
      return fail((first ? "Failed to query tool executions: " : "Failed to collect tool executions: ") + more.error());
    if (!*more) break;
    // The lambda gives QT_TRY a function of its own to return from, so a column error lands in
    // `detail` and gets its prefix below instead of leaving the outer function bare.
    auto detail = [&]() -> Result<ToolExecutionDetail> {
      ToolExecutionDetail d;
      QT_TRY(d.name, stored_text(*st, 0, "tool_name"));
      QT_TRY(auto parameters, stored_optional_text(*st, 1, "parameters"));
      QT_TRY(auto result, stored_optional_text(*st, 2, "result"));
      QT_TRY(d.error, stored_optional_text(*st, 3, "error"));
      QT_TRY(auto time, db::optional_int_column(*st, 4, "execution_time_ms"));
      // Presence decides, not content: an error that is present but empty still makes the status
      // FAILED.
      d.status = d.error ? "FAILED" : "SUCCESS";
      // Parameters that do not parse must not stop the report, so they become {}. Valid JSON that
      // is not an object, such as an array, is kept here and passed over by
      // format_action_sequence.
      auto parsed = parameters ? magic::parse_sorted(*parameters) : std::nullopt;
      d.parameters = parsed ? std::move(*parsed) : SortedJson::object();
      // A NULL result counts as 0, the same as an empty one.
      d.result_size_chars = result ? result->size() : 0;
      d.execution_time_ms = time.value_or(0);
      return d;
    }();
    if (!detail) return fail("Failed to collect tool executions: " + detail.error());
    out.push_back(std::move(*detail));
  }
  return out;
}

// With command "npx", the arguments ["-y","pkg","--flag"] give "pkg", while ["pkg","-y"] give
// "npx" because nothing follows the "-y".
std::string package_name_of(const std::optional<std::string>& command, const std::optional<std::string>& args) {
  std::vector<std::string> list;
  if (args) {
    auto parsed = magic::parse_sorted(*args);
    // One element that is not a string makes the whole list count as empty; the conversion to a
    // vector of strings would throw on it.
    if (parsed && parsed->is_array() &&
        std::all_of(parsed->begin(), parsed->end(), [](const SortedJson& e) { return e.is_string(); }))
      list = parsed->get<std::vector<std::string>>();
  }
  // For an empty list `y` is already the end, and the first test stops before y + 1 is formed.
  auto y = std::find(list.begin(), list.end(), "-y");
  if (y != list.end() && y + 1 != list.end()) return *(y + 1);
  return command.value_or("unknown");
}

// The query sets no order, so callers cannot rely on the sequence of the servers.
Result<std::vector<Json>> get_desk_active_mcp_servers(std::string_view desk_id) {
  QT_TRY(auto conn, connect());
  auto st = conn.prepare("SELECT name, command, args FROM mcp_servers WHERE desk_id = ?1 AND is_active = 1");
  if (!st) return fail("Failed to prepare query: " + st.error());
  st->bind(1, desk_id);
  std::vector<Json> out;
  for (bool first = true;; first = false) {
    auto more = st->step();
    if (!more)
      return fail((first ? "Failed to query MCP servers: " : "Failed to collect MCP servers: ") + more.error());
    if (!*more) break;
    auto entry = [&]() -> Result<Json> {
      QT_TRY(auto name, stored_text(*st, 0, "name"));
      QT_TRY(auto command, stored_optional_text(*st, 1, "command"));
      QT_TRY(auto args, stored_optional_text(*st, 2, "args"));
      return Json{{"name", name}, {"packageName", package_name_of(command, args)}};
    }();
    if (!entry) return fail("Failed to collect MCP servers: " + entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// An execution without parameters gives a line such as "**read_file:** [SUCCESS] → 120 chars
// (35ms)" followed by a blank line.
std::string format_action_sequence(const std::vector<ToolExecutionDetail>& executions) {
  if (executions.empty()) return "No tool executions recorded";
  std::string out = "### Action Sequence\n";
  for (const auto& e : executions) {
    std::string name = one_line(e.name);
    // Any status other than "SUCCESS" takes the failed form. "Unknown error" covers a detail
    // without an error text, which get_conversation_tool_executions does not produce for a failed
    // one.
    if (e.status == "SUCCESS")
      out += fmt::format("**{}:** [SUCCESS] → {} chars ({}ms)\n", name, e.result_size_chars, e.execution_time_ms);
    else
      out += fmt::format("**{}:** [FAILED] → {} ({}ms)\n", name, e.error ? one_line(*e.error) : "Unknown error",
                         e.execution_time_ms);
    if (e.parameters.is_object()) {
      size_t shown = 0;
      for (auto it = e.parameters.begin(); it != e.parameters.end() && shown < kShownParameters; ++it, ++shown)
        out += "⎿ " + it.key() + ": " + shown_value(it.value()) + "\n";
      // The test also keeps the unsigned subtraction from wrapping; exactly five parameters give
      // no extra line.
      if (e.parameters.size() > kShownParameters)
        out += fmt::format("⎿ ... {} more parameters\n", e.parameters.size() - kShownParameters);
    }
    out += "\n";
  }
  return out;
}

// Starts from the defaults of Analysis and overwrites only what is usable: {"ticketName": 7} keeps
// "Bug Report", and an answer that is no object keeps all three defaults. An empty text is still a
// text and replaces its default.
Analysis read_analysis(const Json& analysis) {
  Analysis a;
  auto take = [&](const char* key, std::string& into) {
    if (!analysis.is_object()) return;
    auto it = analysis.find(key);
    if (it != analysis.end() && it->is_string()) into = it->get<std::string>();
  };
  take("ticketName", a.ticket_name);
  take("problemSummary", a.problem_summary);
  take("potentialSolution", a.potential_solution);
  return a;
}

// The action sequence brings its own heading, so the template has none for it. The texts go in as
// arguments, so braces in a report are printed as they are.
std::string ticket_description(std::string_view feedback, const Analysis& analysis, std::string_view action_sequence,
                               std::string_view user_name, std::string_view user_email) {
  return fmt::format(
      "### User Feedback\n{}\n\n### Problem Summary\n{}\n\n{}\n\n### Potential Solution\n{}\n\n### Environment\n- App "
      "Version: {}\n- Platform: linux\n- User: {} ({})",
      feedback, analysis.problem_summary, action_sequence, analysis.potential_solution, kAppVersion, user_name,
      user_email);
}

Result<std::string> webhook_payload(std::string_view user_name, std::string_view user_email,
                                    std::string_view ticket_name, std::string_view description) {
  Json payload{{"userName", user_name},
               {"userEmail", user_email},
               {"ticketName", ticket_name},
               {"ticketDescription", description}};
  try {
    // -1 writes everything on one line and `false` leaves non-ASCII characters unescaped. The
    // strict handler throws on invalid UTF-8 instead of replacing it, and the catch turns that
    // into an error result.
    return payload.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The texts are taken by value so that they live in the coroutine's own frame across its
// suspensions.
Task<Status> submit_feedback(AppHandle app, std::string feedback, int64_t conversation_id, std::string desk_id,
                             magic::MagicServices services) {
  LOG_INFO(kTarget, "🐛 [Feedback] Bug report for conversation {}, desk {}", conversation_id, desk_id);
  struct Gathered {
    std::pair<std::string, std::string> user;
    std::vector<ToolExecutionDetail> executions;
    std::vector<Json> servers;
  };
  // The lambda may capture by reference because the coroutine waits here for its result. The first
  // reader that fails skips the rest.
  auto gathered = co_await app->runtime().offload([&]() -> Result<Gathered> {
    Gathered g;
    QT_TRY(g.user, get_current_user_info());
    QT_TRY(g.executions, get_conversation_tool_executions(conversation_id));
    QT_TRY(g.servers, get_desk_active_mcp_servers(desk_id));
    return g;
  });
  if (!gathered) co_return fail(gathered.error());
  // These names refer into `gathered`, which has to stay in place until the payload is built.
  const auto& [user_name, user_email] = gathered->user;

  // The executions are copied into JSON because the stored list is needed again for the ticket's
  // action sequence.
  Json executions = Json::array();
  for (const auto& e : gathered->executions) executions.push_back(e.to_json());
  Json context{{"userFeedback", feedback},
               {"userName", user_name},
               {"userEmail", user_email},
               {"toolExecutions", std::move(executions)},
               {"mcpServers", gathered->servers}};

  auto result = co_await magic::execute_magic_operation(app, "AnalyzeBugReport", std::move(context), desk_id,
                                                        std::move(services));
  if (!result) co_return fail(result.error());
  // An answer that is not JSON ends the command, while JSON of an unexpected shape goes on with
  // the defaults of read_analysis.
  auto parsed = parse_json(*result);
  if (!parsed) co_return fail("Failed to parse AI analysis: " + parsed.error());
  Analysis analysis = read_analysis(*parsed);
  LOG_INFO(kTarget, "🎫 [Feedback] AI generated ticket: {}", analysis.ticket_name);

  // The action sequence comes from the stored rows, not from the model's answer.
  std::string description = ticket_description(feedback, analysis, format_action_sequence(gathered->executions),
                                               user_name, user_email);
  auto body = webhook_payload(user_name, user_email, analysis.ticket_name, description);
  // The exact cause goes to the log and the user gets a general text; nothing has been sent at
  // this point.
  if (!body) {
    LOG_ERROR(kTarget, "❌ [Feedback] Failed to serialize webhook payload: {}", body.error());
    co_return fail("Failed to prepare feedback data. Please try again.");
  }
  LOG_INFO(kTarget, "📤 [Feedback] Sending webhook with payload length: {} chars", body->size());

  http::Request request;
  request.method = "POST";
  request.url = settings::feedback_webhook_url();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(*body);
  request.timeout = kWebhookTimeout;
  // The status line decides: a 2xx is a posted ticket whatever its body does afterwards, and a
  // redirect that would go on as a GET without the ticket is an answer of its own (a failure).
  request.success_at_head = true;
  request.follow_body_dropping_redirects = false;
  // Copied now because `request` is moved into the send, and the address is still needed to clean
  // the log lines after it.
  const std::string url = request.url;
  // The address is a secret of its own (it carries the webhook's token): a service that echoes it
  // back gets it into no log line, in any spelling.
  SecretSet secrets{url};
  add_url_secrets(secrets, url);
  // Created once the set is filled, and in scope until the coroutine ends, so it spans the send
  // and the logging after it.
  const SecretHold held(secrets);
  auto response = co_await http::send(std::move(request));
  if (!response) {
    LOG_ERROR(kTarget, "❌ [Feedback] Webhook request failed: request error: {}", without_address(response.error(), url));
    co_return fail("Failed to submit feedback. Please check your connection and try again.");
  }
  if (response->status >= 200 && response->status <= 299) {
    LOG_INFO(kTarget, "✅ [Feedback] Bug report submitted successfully");
    co_return Status{};
  }
  // A 404 becomes "404 Not Found"; a code without a known reason is shown as the bare number.
  std::string reason(http::canonical_reason(response->status));
  std::string status = reason.empty() ? std::to_string(response->status)
                                      : fmt::format("{} {}", response->status, reason);
  // The response body goes to the log in redacted form; the user is told only the status.
  LOG_ERROR(kTarget, "❌ [Feedback] Webhook failed with status {}: {}", status, secrets.redact(response->body));
  co_return fail("Feedback service returned error (" + status + "). Please try again later.");
}

}  // namespace quillora::feedback
