/*
 * Turns an operation's context into the text sent to the model. `build_magic_prompt` picks a
 * builder by type; the builders read the context through small readers that treat a wrongly typed
 * value as missing, then fall back to a default or return an error. The conversation kinds take
 * just the id from the context and load the stored items in round and sequence order. Embedded
 * JSON is written with sorted members, so member order in the input does not change the prompt.
 */
#include "magic/prompt_builder.hpp"

#include <unicode/unistr.h>

#include <fmt/format.h>

#include "db/database.hpp"
#include "db/typed_columns.hpp"
#include "logging/log.hpp"
#include "magic/catalogue.hpp"
#include "magic/json_text.hpp"
#include "magic/stored_text.hpp"

namespace quillora::magic {

namespace {

// ---- reading the context: a value of another JSON type counts as missing ----

const Json* member(const Json& obj, std::string_view key) {
  // Callers may pass array elements or nested values unchecked, since a non-object simply has no
  // members. The returned pointer refers into `obj` and lives no longer than it. A member holding
  // JSON null is found, not missing.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts whole numbers from zero up; -1, 3.0 and "3" all count as missing, so the caller's
// default applies.
std::optional<uint64_t> count_of(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A non-negative number can also be stored as a signed integer, for instance when the JSON was
  // built from a signed value rather than parsed.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// Unlike a count, an id may be negative; it only has to fit the signed 64-bit column binding.
std::optional<int64_t> conversation_id_of(const Json& obj) {
  const Json* v = member(obj, "conversationId");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Without this test the cast would turn 9223372036854775808 into a negative id and look up
    // another conversation.
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::string unicode_upper(std::string_view s) {
  std::string out;
  // Full Unicode mapping, so the result may have another length than the input: "ß" becomes "SS".
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUpper().toUTF8String(out);
  return out;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  // Letters beyond ASCII are lowered too: "ÉTÉ" becomes "été".
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so "a" and "b" with ", " give "a, b", and
    // no parts give an empty text.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// ---- the kinds ----

Result<std::string> conversation_title(const Json& ctx) {
  // The limit is only stated to the model; the answer's length is not checked here.
  uint64_t max_length = count_of(ctx, "maxLength").value_or(50);
  const Json* messages = member(ctx, "messages");
  std::string conversation = messages && messages->is_array() ? join(format_conversation_lines(*messages), "\n")
                                                              : "No conversation context available";
  return fmt::format(
      "Generate a title for this conversation. Maximum length: {} characters.\n\nConversation:\n{}\n\nGenerate a "
      "concise, descriptive title that captures the main topic or purpose of this conversation.",
      max_length, conversation);
}

// The comparison is exact and in lower case. Another spelling or an unknown format gets the
// general sentence at the end, while the prompt still names the format in capitals.
std::string_view export_instruction(std::string_view format) {
  if (format == "table") return "Create a markdown table with aligned columns and proper headers.";
  if (format == "yaml") return "Convert to clean YAML format with proper indentation and no redundant quotes.";
  if (format == "json") return "Output clean, properly formatted JSON.";
  if (format == "csv")
    return "Convert to CSV format with headers. Use comma as delimiter, quote fields containing commas or newlines.";
  if (format == "xml") return "Create well-formed XML with a root element and proper nesting.";
  return "Output in the requested format.";
}

Result<std::string> data_export(const Json& ctx) {
  const Json* data = member(ctx, "data");
  // Only an absent key fails; a `data` of JSON null is present and is exported as null.
  if (!data) return fail("Missing data in context");
  std::string format = text_of(ctx, "format").value_or("json");
  const Json* options = member(ctx, "options");
  // Absent options and options that cannot be written both appear as "{}", so the section is never
  // left blank.
  std::string options_text = options ? pretty_json_or(sorted(*options), "{}") : "{}";
  return fmt::format(
      "Convert the following data to {} format.\n\n{}\n\nData to convert:\n{}\n\nAdditional options:\n{}\n\nReturn "
      "ONLY the converted data in the exact format requested, with no additional explanation or markdown code "
      "blocks.",
      unicode_upper(format), export_instruction(format), pretty_json_or(sorted(*data), "Invalid data"),
      options_text);
}

// These are looked for as substrings of the lowered message, so they must be lower case
// themselves, and "get" is also found in "budget".
constexpr std::string_view kDataRequestWords[] = {"show", "get", "list", "filter", "organize", "compare", "find",
                                                  "request"};

// Absent or unparsable text becomes `{}`, which keeps a tool entry in the prompt when only its
// parameters are unreadable. Any valid JSON value, an array for example, is kept as it is.
SortedJson parsed_or_empty(const std::optional<std::string>& text) {
  if (!text) return SortedJson::object();
  auto v = parse_sorted(*text);
  return v ? std::move(*v) : SortedJson::object();
}

// Loads every item first, then sorts them into user requests and successful tool results, and puts
// both lists into the prompt. Every failure is logged before its error text is returned.
Result<std::string> preview_as_dash(const Json& ctx) {
  LOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Starting data-focused dashboard generation");
  LOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Context received: {}", debug_rendering(ctx));
  auto conversation_id = conversation_id_of(ctx);
  if (!conversation_id) {
    LOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Missing conversationId in context");
    return fail("Missing conversationId in context");
  }
  LOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Using conversation_id: {}", *conversation_id);
  auto conn = db::open_app_database();
  if (!conn) {
    LOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Database connection failed: {}", conn.error());
    return fail(conn.error());
  }
  auto st = conn->prepare(
      "SELECT item_type, content, tool_name, parameters, result, error\n"
      "        FROM chat_message_items\n"
      "        WHERE conversation_id = ?1\n"
      "        ORDER BY round_number ASC, sequence ASC");
  if (!st) return fail("Failed to prepare query: " + st.error());
  st->bind(1, *conversation_id);

  struct Row {
    std::string item_type;
    std::optional<std::string> content, tool_name, parameters, result, error;
  };
  std::vector<Row> rows;
  // `first` only selects the error text: the statement starts running at the first step, so a
  // failure there is reported as the query's and a later one as the collection's.
  for (bool first = true;; first = false) {
    auto more = st->step();
    if (!more) {
      if (first) {
        LOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Query failed: {}", more.error());
        return fail("Failed to query conversation items: " + more.error());
      }
      LOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Collection failed: {}", more.error());
      return fail("Failed to collect conversation items: " + more.error());
    }
    // A step that succeeds but yields false marks the end of the rows.
    if (!*more) break;
    // The lambda keeps an early return of QT_TRY inside the reading of one row, so the loop can
    // log the error and add its prefix. The column numbers follow the order of the SELECT list and
    // must change with it.
    auto row = [&]() -> Result<Row> {
      Row r;
      QT_TRY(r.item_type, stored_text(*st, 0, "item_type"));
      QT_TRY(r.content, stored_optional_text(*st, 1, "content"));
      QT_TRY(r.tool_name, stored_optional_text(*st, 2, "tool_name"));
      QT_TRY(r.parameters, stored_optional_text(*st, 3, "parameters"));
      QT_TRY(r.result, stored_optional_text(*st, 4, "result"));
      QT_TRY(r.error, stored_optional_text(*st, 5, "error"));
      return r;
    }();
    if (!row) {
      LOG_ERROR(kTarget, "❌ [Magic] PreviewAsDash: Collection failed: {}", row.error());
      return fail("Failed to collect conversation items: " + row.error());
    }
    rows.push_back(std::move(*row));
  }
  LOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Found {} conversation items", rows.size());

  SortedJson requests = SortedJson::array();
  SortedJson results = SortedJson::array();
  for (const auto& r : rows) {
    // Items that fit neither branch, such as assistant texts and failed tools, are left out of the
    // prompt.
    if (r.item_type == "user" && r.content) {
      std::string lower = unicode_lower(*r.content);
      for (auto word : kDataRequestWords) {
        if (lower.find(word) != std::string::npos) {
          // Nested pairs that each start with a string become a JSON object, not an array of
          // arrays.
          requests.push_back({{"request", *r.content}, {"type", "data_request"}});
          // One match is enough: "show and list my files" matches two words but must be entered
          // once.
          break;
        }
      }
    } else if (r.item_type == "tool_execution" && !r.error && r.result && r.tool_name) {
      // A result that is not JSON is kept under "raw": the plain text `done` goes out as `{"raw":
      // "done"}`.
      auto data = parse_sorted(*r.result);
      results.push_back({{"tool", *r.tool_name},
                         {"parameters", parsed_or_empty(r.parameters)},
                         {"data", data ? std::move(*data) : SortedJson{{"raw", *r.result}}}});
    }
  }
  LOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Found {} user requests and {} successful tool executions",
           requests.size(), results.size());

  // Empty lists are written as `[]`; the "No user requests" and "No tool results" texts appear
  // only when a list cannot be written as JSON.
  std::string prompt = fmt::format(
      "Create a data visualization dashboard from these tool execution results.\n\nUSER DATA REQUESTS:\n{}\n\nTOOL "
      "EXECUTION RESULTS:\n{}\n\nINSTRUCTIONS:\n1. Extract the actual data from the tool results (the 'data' "
      "field)\n2. Identify key metrics, values, and data points\n3. Organize data according to user's requests\n4. "
      "Create interactive dashboard components with tool references\n5. Use the special formatting patterns "
      "(METRICS_START, TABLE_START, TOOL_REF, etc.)\n6. Add refresh capabilities and filter options where "
      "appropriate\n7. Focus ONLY on the data retrieved, not the conversation mechanics\n\nCreate a clean, "
      "data-rich dashboard that makes the retrieved information easily accessible and explorable.",
      pretty_json_or(requests, "No user requests"), pretty_json_or(results, "No tool results"));
  LOG_INFO(kTarget, "🎨 [Magic] PreviewAsDash: Data-focused prompt built, length: {} chars", prompt.size());
  return prompt;
}

// Needs the `server` and `capabilities` keys to be present, but not their contents: missing names
// or lists fall back to defaults or drop their part of the prompt.
Result<std::string> workspace_enrich(const Json& ctx) {
  const Json* server = member(ctx, "server");
  if (!server) return fail("Missing server information");
  std::string name = text_of(*server, "name").value_or("Unknown Server");
  std::string package = text_of(*server, "packageName").value_or("");
  std::string description = text_of(*server, "description").value_or("");
  const Json* caps = member(ctx, "capabilities");
  if (!caps) return fail("Missing capabilities information");

  std::string prompt = fmt::format(
      "Generate a complete desk configuration for an MCP server with the following details:\n\nServer Name: "
      "{}\nPackage: {}\nDescription: {}\n\n",
      name, package, description);
  // The heading is written for an empty array too, unlike the resource and prompt counts below,
  // which need at least one entry.
  if (const Json* tools = member(*caps, "tools"); tools && tools->is_array()) {
    prompt += "Available Tools:\n";
    for (const auto& tool : *tools) {
      auto tool_name = text_of(tool, "name");
      auto tool_description = text_of(tool, "description");
      // A tool lacking either text is skipped, and the rest are still listed.
      if (tool_name && tool_description) prompt += "- " + *tool_name + ": " + *tool_description + "\n";
    }
    prompt += "\n";
  }
  if (const Json* resources = member(*caps, "resources"); resources && resources->is_array() && !resources->empty())
    prompt += fmt::format("Resources Available: {} resources\n\n", resources->size());
  if (const Json* prompts = member(*caps, "prompts"); prompts && prompts->is_array() && !prompts->empty())
    prompt += fmt::format("Prompts Available: {} prompts\n\n", prompts->size());
  prompt += "Based on these capabilities, generate an appropriate desk configuration.";
  return prompt;
}

Result<std::string> analyze_bug_report(const Json& ctx) {
  auto feedback = text_of(ctx, "userFeedback");
  if (!feedback) return fail("Missing user feedback");
  const Json* executions = member(ctx, "toolExecutions");
  if (!executions || !executions->is_array()) return fail("Missing tool executions");
  std::string user_name = text_of(ctx, "userName").value_or("Unknown User");
  std::string user_email = text_of(ctx, "userEmail").value_or(kUnknownUserEmail);

  std::vector<std::string> entries;
  for (const auto& e : *executions) {
    std::string entry = fmt::format("Tool: {} [{}]", text_of(e, "name").value_or("unknown_tool"),
                                    text_of(e, "status").value_or("UNKNOWN"));
    uint64_t time = count_of(e, "executionTimeMs").value_or(0);
    // Only the exact status "SUCCESS" shows a size; it also hides any error text. A run named
    // "read" with 120 characters in 8 ms gives "Tool: read [SUCCESS] → 120 chars (8ms)". With
    // another status and no error text, the line ends after the status.
    if (text_of(e, "status") == "SUCCESS")
      entry += fmt::format(" → {} chars ({}ms)", count_of(e, "resultSizeChars").value_or(0), time);
    else if (auto error = text_of(e, "error"))
      entry += fmt::format(" → Error: {} ({}ms)", *error, time);
    const Json* parameters = member(e, "parameters");
    // Absent parameters are shown as `{}`, while parameters that cannot be written leave the label
    // with nothing after it.
    entry += "\nParameters: " + pretty_json_or(parameters ? sorted(*parameters) : SortedJson::object(), "");
    entries.push_back(std::move(entry));
  }

  // A missing, mistyped or empty server list gives the same sentence, so the model is told that
  // nothing was connected.
  const Json* servers = member(ctx, "mcpServers");
  std::string servers_text = servers && servers->is_array() && !servers->empty()
                                 ? join(format_mcp_server_lines(*servers), "\n")
                                 : "No MCP servers connected";
  return fmt::format(
      "Analyze this bug report and generate a structured analysis:\n\nUSER FEEDBACK:\n{}\n\nUSER "
      "INFORMATION:\nName: {}\nEmail: {}\n\nMCP SERVERS CONNECTED:\n{}\n\nTOOL EXECUTION HISTORY:\n{}\n\nGenerate a "
      "comprehensive bug analysis that identifies the root cause and provides actionable solutions.",
      *feedback, user_name, user_email, servers_text, join(entries, "\n\n"));
}

// Builds a list of the user, assistant and tool steps in their stored order. Failed tool runs are
// already dropped by the query, so the loop does not look at errors.
Result<std::string> conversation_workflow(const Json& ctx) {
  auto conversation_id = conversation_id_of(ctx);
  if (!conversation_id) return fail("Missing conversationId in context");
  QT_TRY(auto path, db::get_database_path());
  QT_TRY(auto conn, db::sqlite_open_connection(path));
  auto st = conn.prepare(
      "SELECT item_type, content, tool_name, parameters\n"
      "        FROM chat_message_items\n"
      "        WHERE conversation_id = ?1\n"
      "        AND (\n"
      "            item_type IN ('user', 'assistant')\n"
      "            OR (item_type = 'tool_execution' AND error IS NULL)\n"
      "        )\n"
      "        ORDER BY round_number ASC, sequence ASC");
  if (!st) return fail("Failed to prepare query: " + st.error());
  st->bind(1, *conversation_id);

  SortedJson items = SortedJson::array();
  for (bool first = true;; first = false) {
    auto more = st->step();
    if (!more)
      return fail((first ? "Failed to query conversation items: " : "Failed to collect conversation items: ") +
                  more.error());
    if (!*more) break;
    // Three outcomes: an error when a column cannot be read, an item to add, or nothing for a row
    // to be skipped.
    auto item = [&]() -> Result<std::optional<SortedJson>> {
      QT_TRY(std::string type, stored_text(*st, 0, "item_type"));
      QT_TRY(auto content, stored_optional_text(*st, 1, "content"));
      QT_TRY(auto tool_name, stored_optional_text(*st, 2, "tool_name"));
      QT_TRY(auto parameters, stored_optional_text(*st, 3, "parameters"));
      // A tool row without a name or parameters falls through to the empty result, as its type
      // matches neither of the text kinds.
      if (type == "tool_execution" && tool_name && parameters)
        return SortedJson{{"type", "tool"}, {"name", *tool_name}, {"parameters", parsed_or_empty(parameters)}};
      if ((type == "assistant" || type == "user") && content) return SortedJson{{"type", type}, {"content", *content}};
      return std::nullopt;
    }();
    // The error must be checked before the optional inside is looked at; the double dereference
    // below unwraps first the result, then the optional.
    if (!item) return fail("Failed to collect conversation items: " + item.error());
    if (*item) items.push_back(std::move(**item));
  }
  auto text = pretty_json(items);
  if (!text) return fail("Failed to serialize conversation: " + text.error());
  return "Analyze this conversation and extract the workflow as a reusable prompt:\n\n" + *text;
}

}  // namespace

std::vector<std::string> format_conversation_lines(const Json& messages) {
  std::vector<std::string> lines;
  if (!messages.is_array()) return lines;
  // `i` counts messages, not lines: of 12 messages, with the third lacking content, the first ten
  // give 9 lines and the eleventh is not taken in their place.
  for (size_t i = 0; i < messages.size() && i < 10; ++i) {
    auto role = text_of(messages[i], "role");
    auto content = text_of(messages[i], "content");
    if (role && content) lines.push_back(*role + ": " + *content);
  }
  return lines;
}

std::vector<std::string> format_mcp_server_lines(const Json& servers) {
  std::vector<std::string> lines;
  if (!servers.is_array()) return lines;
  // Each server gives a line even when its fields are missing: one named "files" without a package
  // becomes "- files: unknown", so the number of lines matches the number of servers.
  for (const auto& s : servers)
    lines.push_back("- " + text_of(s, "name").value_or("unknown") + ": " + text_of(s, "packageName").value_or("unknown"));
  return lines;
}

// Type names are matched exactly, including case, and a new kind needs its own line here or it
// ends in the error below.
Result<std::string> build_magic_prompt(std::string_view type, const Json& context) {
  if (type == "ConversationTitle") return conversation_title(context);
  if (type == "DataExport") return data_export(context);
  if (type == "PreviewAsDash") return preview_as_dash(context);
  if (type == "WorkspaceEnrich") return workspace_enrich(context);
  if (type == "AnalyzeBugReport") return analyze_bug_report(context);
  // Both kinds get the same prompt text, so a change to the shared builder affects both.
  if (type == "ConversationToPrompt" || type == "ConversationToComponents") return conversation_workflow(context);
  return fail("Unknown magic operation type: " + std::string(type));
}

}  // namespace quillora::magic
