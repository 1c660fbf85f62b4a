#pragma once
// The records of desks, conversations, stored message items and saved prompts, each with its JSON
// writer and, where the page sends it, its reader.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::chat {

// A desk as commands and the "desk-updated" event give it.
struct Desk {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string category;
  std::string integrations;  // the stored JSON array text, handed on as a string
  std::optional<std::string> theme;
  std::optional<std::string> enriched_data;
  std::optional<std::string> system_prompt;
  int32_t position = 0;
  std::string created_at;

  Json to_json() const;
};

// One element of the argument of update_desk_positions.
struct DeskPosition {
  std::string id;
  int32_t position = 0;

  // An object {"id", "position"} or an array [id, position].
  static Result<DeskPosition> from_json(const Json& v);
};

// A conversation as the page lists it.
struct Conversation {
  int64_t id = 0;
  std::string title;
  std::string desk_id;
  std::string created_at;
  int64_t message_count = 0;

  Json to_json() const;
};

// The payload of "conversation-updated".
struct ConversationUpdatedEvent {
  int64_t conversation_id = 0;
  std::string title;
  int32_t message_count = 0;

  Json to_json() const;
};

// One stored item of a conversation's transcript. Its JSON form uses snake_case keys.
struct ChatMessageItem {
  std::string item_id;
  int64_t conversation_id = 0;
  std::string item_type;
  int64_t sequence = 0;
  std::optional<int64_t> round_number;
  std::optional<std::string> content;
  std::optional<std::string> thoughts;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> execution_id;
  std::optional<std::string> parameters;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<int64_t> execution_time_ms;
  std::optional<std::string> level;
  std::optional<std::string> file_resource_ids;
  std::string created_at;

  Json to_json() const;
  // An object with the seventeen keys, or an array of exactly seventeen values in field order.
  static Result<ChatMessageItem> from_json(const Json& v);
};

// One declared variable of a saved prompt.
struct PromptVariable {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> default_value;
  bool required = false;

  Json to_json() const;
  static Result<PromptVariable> from_json(const Json& v);
};

struct Prompt {
  int64_t id = 0;
  std::string desk_id;
  std::string title;
  std::string content;
  std::vector<PromptVariable> variables;
  std::string created_at;
  std::string updated_at;

  Json to_json() const;
};

struct CreatePromptRequest {
  std::string desk_id;
  std::string title;
  std::string content;
  std::vector<PromptVariable> variables;

  static Result<CreatePromptRequest> from_json(const Json& v);
};

struct UpdatePromptRequest {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::vector<PromptVariable> variables;

  static Result<UpdatePromptRequest> from_json(const Json& v);
};

// The stored form of a variable list: compact JSON, "[]" when empty.
std::string variables_text(const std::vector<PromptVariable>& vars);
// Parses a stored variable list; a text that does not parse gives an empty list.
std::vector<PromptVariable> parse_prompt_variables(std::string_view text);

template <typename T>
Json list_json(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i.to_json());
  return a;
}

}  // namespace quillora::chat
