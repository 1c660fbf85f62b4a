#pragma once
// The Help Desk: a built-in desk with seeded conversations for every user, and its knowledge file
// registered in the resource pool so that Help Desk messages carry it.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::help_desk {

inline constexpr const char* desk_name = "Help Desk";
inline constexpr const char* desk_description = "Your onboarding and help center";
inline constexpr const char* desk_category = "APP HQ";
inline constexpr const char* default_system_prompt =
    "You are the Help Desk assistant for Quillora Tallisen. Help users learn and effectively use the application.";

// Shipped data, relative to the working directory.
inline constexpr const char* system_prompt_path = "help-desk/config/system-prompt.txt";
inline constexpr const char* prompt_suggestions_path = "help-desk/config/prompt-suggestions.json";
inline constexpr const char* seed_conversations_path = "help-desk/config/seed-conversations.json";
inline constexpr const char* docs_dir = "help-desk/docs";
// The documentation files registered as resources.
inline const std::vector<std::string>& doc_files() {
  static const std::vector<std::string> names{"help-desk-knowledge.md"};
  return names;
}

struct SeedMessage {
  std::string role;
  std::string content;
};
struct SeedConversation {
  std::string title;
  std::vector<SeedMessage> messages;
};
struct SeedConversationsConfig {
  std::vector<SeedConversation> conversations;
};

// Reads the seed file's text. Each record is an object (unknown keys ignored) or an array of its
// field values in order; a missing field, a key given twice, a wrong type or trailing content makes
// the whole text invalid. The error is the JSON reader's message.
Result<SeedConversationsConfig> parse_seed_conversations(std::string_view text);

// The desk's enriched_data text from the suggestions file (read relative to the working directory).
std::string load_enriched_data();
// The desk's system prompt from its file, or the default.
std::string load_system_prompt();

// Creates the Help Desk (when no desk of that name exists) and seeds the user's conversations
// (when the user has none in it), then registers the knowledge file.
Status create_help_desk_for_user(db::Connection& conn, int64_t user_id);
// Registers the knowledge file in the resource pool unless a row holds its path. Problems are logged.
void register_help_desk_docs(db::Connection& conn);
// Opens the database and registers the knowledge file (at every start).
Status ensure_help_desk_docs_registered();
// The ids of the available knowledge resources.
Result<std::vector<std::string>> get_help_desk_resource_ids();

}  // namespace quillora::help_desk
