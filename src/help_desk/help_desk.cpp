/*
 * Sets up a shared desk, gives a user the starting conversations in it and registers the desk's
 * documentation as resources. The setup first looks for the user's conversations, then finds or
 * creates the desk, then inserts each seed in a transaction of its own, and registers the
 * documentation last. Prompt, suggestions and seeds come from files under the working directory,
 * and a file that can't be read costs only a warning and a fallback. Database errors end the
 * setup, but trouble with a documentation file is logged and passed over. The lookup of resource
 * ids relies on the paths that registration stored.
 */
#include "help_desk/help_desk.hpp"

#include <filesystem>

#include "serde/record_reader.hpp"
#include "serde/serde.hpp"
#include "files/file_io.hpp"
#include "files/page_access.hpp"
#include "logging/log.hpp"
#include "runtime/ids.hpp"
#include "runtime/time_text.hpp"

namespace fs = std::filesystem;

namespace quillora::help_desk {

namespace {
constexpr const char* kTarget = "quillora_tallisen::commands::chat";

Result<SeedMessage> read_message(const Json& v) {
  SeedMessage m;
  // The order of the fields matters as well as their names, since a record may also be an array:
  // ["user", "Hi"] gives the role user and the content Hi.
  QT_TRY_VOID(serde::read_record(v, "struct SeedMessage", {serde::required("role", m.role, serde::as_string),
                                                           serde::required("content", m.content, serde::as_string)}));
  return m;
}

Result<SeedConversation> read_conversation(const Json& v) {
  SeedConversation c;
  auto messages = [](const Json& j) { return serde::as_list<SeedMessage>(j, read_message); };
  QT_TRY_VOID(serde::read_record(v, "struct SeedConversation", {serde::required("title", c.title, serde::as_string),
                                                                serde::required("messages", c.messages, messages)}));
  return c;
}

Json default_list(std::initializer_list<const char*> items) {
  Json a = Json::array();
  for (const char* i : items) a.push_back(i);
  return a;
}

// Inserts one seed conversation with its items; all of it or nothing.
Status seed_conversation(db::Connection& conn, int64_t user_id, const std::string& desk_id,
                         const SeedConversation& seed) {
  const std::string conv_error = "Failed to create conversation '" + seed.title + "': ";
  // Every error return below leaves before the commit, so a failed message insert doesn't keep the
  // conversation row either.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(conv_error + tx.error());
  std::string now = timetext::rfc3339_utc_fraction();
  // The message count is written up front from the seed, so it holds only because each message is
  // then inserted in the same transaction.
  auto ins = conn.execute(
      "INSERT INTO conversations (user_id, desk_id, title, created_at, updated_at, message_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      user_id, desk_id, seed.title, now, now, static_cast<int64_t>(seed.messages.size()));
  if (!ins) return fail(conv_error + ins.error());
  // Must be read before the loop, as each item inserted there may change the connection's last row
  // id.
  int64_t conversation_id = conn.last_insert_rowid();
  for (size_t n = 0; n < seed.messages.size(); ++n) {
    const auto& m = seed.messages[n];
    // The process-wide clock never repeats, so ids stay unique even within one millisecond.
    std::string item_id = fmt::format("item-{}-{}", timetext::unique_millis(), n);
    std::string created = timetext::rfc3339_utc_fraction();
    // The sequence starts at 0 and follows the order in the seed; the message's role is stored as
    // the item type.
    auto item = conn.execute(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, content, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        item_id, conversation_id, m.role, static_cast<int64_t>(n), m.content, created);
    if (!item) return fail("Failed to insert message: " + item.error());
  }
  auto done = tx->commit();
  if (!done) return fail(conv_error + done.error());
  LOG_INFO(kTarget, "  📝 Created conversation: '{}'", seed.title);
  return {};
}

// The first row's text of a one-column query; none when there is no row.
Result<std::optional<std::string>> first_text(db::Statement& st) {
  QT_TRY(bool row, st.step());
  // No row is a normal outcome and gives an empty optional; only a failed step gives an error.
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}
}  // namespace

Result<SeedConversationsConfig> parse_seed_conversations(std::string_view text) {
  // Repeated keys are refused here, while the text is parsed, because the record readers below see
  // just the finished values.
  QT_TRY(Json v, parse_json(text, {.refuse_duplicate_keys = true}));
  SeedConversationsConfig config;
  auto conversations = [](const Json& j) { return serde::as_list<SeedConversation>(j, read_conversation); };
  QT_TRY_VOID(serde::read_record(v, "struct SeedConversationsConfig",
                                 {serde::required("conversations", config.conversations, conversations)}));
  return config;
}

std::string load_system_prompt() {
  auto text = files::read_text(system_prompt_path);
  // A file that can be read is used as it stands, even when it is empty; the default stands in
  // only for a failed read.
  if (text) return std::move(*text);
  LOG_WARN(kTarget, "⚠️ Could not read Help Desk system prompt from file, using default");
  return default_system_prompt;
}

std::string load_enriched_data() {
  // Both lists start empty, and the built-in suggestions apply only when the file can't be read.
  // Invalid JSON, a value that isn't an object or an absent key leaves the list concerned empty.
  Json workflow = Json::array();
  Json conversation = Json::array();
  auto text = files::read_text(prompt_suggestions_path);
  if (!text) {
    LOG_WARN(kTarget, "⚠️ Could not read Help Desk prompt suggestions from file, using defaults");
    workflow = default_list(
        {"Show me all keyboard shortcuts", "Help me create my first workspace", "What can Quillora Tallisen help me with?"});
    conversation = default_list(
        {"What tools do you have access to?", "What can you help me with?", "Show me how to use your tools"});
  } else if (auto parsed = parse_json(*text); !parsed) {
    LOG_WARN(kTarget, "⚠️ Invalid JSON in prompt-suggestions.json: {}", parsed.error());
  } else if (parsed->is_object()) {
    // The value is copied whatever its type, so the file decides what the desk's data holds under
    // this name.
    if (auto it = parsed->find("workflowStarters"); it != parsed->end()) workflow = *it;
    if (auto it = parsed->find("conversationStarters"); it != parsed->end()) conversation = *it;
  }
  Json e = Json::object();
  e["contextKeys"] = Json::array();
  e["conversationStarters"] = std::move(conversation);
  e["workflowStarters"] = std::move(workflow);
  return dump_json(e);
}

Status create_help_desk_for_user(db::Connection& conn, int64_t user_id) {
  {
    // The join asks for the desk and a conversation of this user together. A desk that holds only
    // other users' conversations gives no row, and the setup goes on.
    QT_TRY(auto st, conn.prepare(
                        "SELECT d.id FROM desks d INNER JOIN conversations c ON c.desk_id = d.id "
                        "WHERE d.name = ?1 AND c.user_id = ?2 LIMIT 1"));
    st.bind_all(desk_name, user_id);
    QT_TRY(auto existing, first_text(st));
    if (existing) {
      LOG_INFO(kTarget, "✅ Help Desk already exists with conversations for user {}", user_id);
      // Leaves before the registration at the end, so documentation for such a user depends on the
      // separate registration at start.
      return {};
    }
  }

  std::optional<std::string> desk_id;
  {
    // The desk is looked up by name alone, without the user: the first user's setup creates it and
    // later users get their conversations in the same desk.
    QT_TRY(auto st, conn.prepare("SELECT id FROM desks WHERE name = ?1 LIMIT 1"));
    st.bind(1, desk_name);
    QT_TRY(desk_id, first_text(st));
  }
  if (desk_id) {
    LOG_INFO(kTarget, "📝 Help Desk exists, adding conversations for user {}", user_id);
  } else {
    LOG_INFO(kTarget, "🏢 Creating Help Desk for user {}", user_id);
    std::string id = fmt::format("desk-{}", timetext::unique_millis());
    std::string system_prompt = load_system_prompt();
    std::string enriched = load_enriched_data();
    // The integrations column gets the text of an empty JSON array, and the enriched data goes in
    // as JSON text too.
    auto ins = conn.execute(
        "INSERT INTO desks (id, name, description, category, system_prompt, integrations, enriched_data, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, desk_name, desk_description, desk_category, system_prompt, "[]", enriched,
        timetext::rfc3339_utc_fraction());
    if (!ins) return fail("Failed to create Help Desk: " + ins.error());
    LOG_INFO(kTarget, "✅ Created Help Desk with id: {}", id);
    desk_id = std::move(id);
  }

  // Stays empty when the seed file is missing or invalid; the loop then does nothing and the setup
  // still succeeds with a desk and no conversations.
  std::vector<SeedConversation> seeds;
  if (auto text = files::read_text(seed_conversations_path); !text) {
    LOG_WARN(kTarget, "⚠️ Could not read seed conversations from file");
  } else if (auto config = parse_seed_conversations(*text); !config) {
    LOG_WARN(kTarget, "⚠️ Invalid JSON in seed-conversations.json: {}", config.error());
  } else {
    seeds = std::move(config->conversations);
    LOG_INFO(kTarget, "📚 Loaded {} seed conversations from file", seeds.size());
  }
  // Stops at the first seed that fails and returns its error; seeds before it are already
  // committed and stay.
  for (const auto& seed : seeds) QT_TRY_VOID(seed_conversation(conn, user_id, *desk_id, seed));
  LOG_INFO(kTarget, "📚 Added help conversations to Help Desk for user {}", user_id);

  register_help_desk_docs(conn);
  return {};
}

void register_help_desk_docs(db::Connection& conn) {
  // With an error code these file system calls report trouble through it instead of throwing, and
  // a failed existence check counts as not found.
  std::error_code ec;
  if (!fs::exists(docs_dir, ec)) {
    LOG_WARN(kTarget, "⚠️ Help Desk docs directory not found");
    return;
  }
  for (const auto& name : doc_files()) {
    fs::path rel = fs::path(docs_dir) / name;
    if (!fs::exists(rel, ec)) {
      LOG_WARN(kTarget, "⚠️ Help Desk doc not found: {}", name);
      continue;
    }
    // The resolved absolute path is what the table stores, so reaching the same file through a
    // link or from another working directory finds the same row.
    fs::path canon = fs::canonical(rel, ec);
    if (ec) {
      LOG_WARN(kTarget, "⚠️ Could not resolve path for {}: {}", name, files::error_text(ec));
      continue;
    }
    // The program offers its knowledge files itself: they go with a Help Desk message wherever the
    // program runs from.
    files::offer_program_file(canon);
    const std::string path_text = lossy_utf8(canon.native());
    // This check comes after the offer above, so a file that already has a row is still offered on
    // each run. If the query itself fails, the code goes on to the insert.
    if (auto st = conn.prepare("SELECT 1 FROM resources WHERE path = ?1")) {
      st->bind(1, path_text);
      if (auto row = st->step(); row && *row) {
        LOG_DEBUG(kTarget, "📄 Resource already exists: {}", name);
        continue;
      }
    }
    auto fd = files::open_regular(rel);
    if (!fd) {
      LOG_WARN(kTarget, "⚠️ Could not open {}: {}", name, fd.error());
      continue;
    }
    // Size and checksum both come from this one read of the open file, so they describe the same
    // content.
    auto digest = files::sha256_fd(*fd);
    if (!digest) {
      LOG_WARN(kTarget, "⚠️ Could not read {}: {}", name, digest.error());
      continue;
    }
    std::string now = timetext::rfc3339_utc_fraction();
    // The id is the hash of the path text, not of the content: an edited file at the same path
    // would get the same id, and a moved one a new id.
    auto ins = conn.execute(
        "INSERT INTO resources (id, path, name, resource_type, file_type, mime_type, size_bytes, checksum, "
        "last_verified, last_accessed, access_count, is_available, created_at, updated_at, description, tags) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        ids::sha256_hex(path_text), path_text, name, "file_path", "text", "text/markdown",
        static_cast<int64_t>(digest->size), digest->sha256_hex, now, now, int64_t{0}, int64_t{1}, now, now,
        "Help Desk documentation", "help-desk,documentation");
    if (!ins) {
      LOG_WARN(kTarget, "⚠️ Failed to register resource {}: {}", name, ins.error());
      continue;
    }
    LOG_INFO(kTarget, "✅ Registered Help Desk resource: {}", name);
  }
}

Status ensure_help_desk_docs_registered() {
  QT_TRY(auto conn, db::open_app_database());
  // Returns nothing, so the status reported here tells only whether the database could be opened.
  register_help_desk_docs(conn);
  return {};
}

Result<std::vector<std::string>> get_help_desk_resource_ids() {
  QT_TRY(auto conn, db::open_app_database());
  std::vector<std::string> out;
  for (const auto& name : doc_files()) {
    // Stored paths are absolute, so the leading wildcard matches by ending:
    // %help-desk-knowledge.md finds /srv/app/help-desk/docs/help-desk-knowledge.md.
    std::string pattern = "%" + name;
    // Stays as the logged cause when the query runs but finds nothing; a prepare or step error
    // replaces it.
    std::string cause = "Query returned no rows";
    std::optional<std::string> id;
    if (auto st = conn.prepare("SELECT id FROM resources WHERE path LIKE ?1 AND is_available = 1"); !st) {
      cause = st.error();
    } else {
      st->bind(1, pattern);
      auto row = first_text(*st);
      if (!row) cause = row.error();
      else id = std::move(*row);
    }
    if (id) {
      LOG_INFO(kTarget, "📚 Found Help Desk resource: {} -> {}", name, *id);
      // A name without an available row is only logged, so the result can be shorter than the list
      // of files, and an empty result is still a success.
      out.push_back(std::move(*id));
    } else {
      LOG_WARN(kTarget, "⚠️ Help Desk resource not found: {} - {}", name, cause);
    }
  }
  LOG_INFO(kTarget, "📚 Returning {} Help Desk resource IDs", out.size());
  return out;
}

}  // namespace quillora::help_desk
