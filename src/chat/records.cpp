/*
 * Turns the chat records into JSON for the page and reads the page's JSON back into records.
 * Readers fill a default-built record through one read_record call over a field list and pass on
 * its error. Stored message items take their keys from the item_fields table instead, so their
 * writer and reader follow the same list. The variables of a prompt also have a text form, written
 * and parsed by the last two functions.
 */
#include "chat/records.hpp"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "chat/item_fields.hpp"
#include "serde/record_reader.hpp"
#include "serde/serde.hpp"

namespace quillora::chat {

using serde::optional;
using serde::read_record;
using serde::required;

namespace {


// Serves both prompt requests and the stored text, so a variable is accepted in the same shape
// from either source.
Result<std::vector<PromptVariable>> variable_list(const Json& v) {
  return serde::as_list<PromptVariable>(v, PromptVariable::from_json);
}

}  // namespace

Json Desk::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["description"] = or_null(description);
  j["category"] = category;
  j["integrations"] = integrations;
  j["theme"] = or_null(theme);
  j["enrichedData"] = or_null(enriched_data);
  j["systemPrompt"] = or_null(system_prompt);
  j["position"] = position;
  j["createdAt"] = created_at;
  return j;
}

Result<DeskPosition> DeskPosition::from_json(const Json& v) {
  DeskPosition p;
  QT_TRY_VOID(read_record(v, "struct DeskPosition",
                          {required("id", p.id, serde::as_string), required("position", p.position, serde::as_i32)}));
  return p;
}

Json Conversation::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["deskId"] = desk_id;
  j["createdAt"] = created_at;
  j["messageCount"] = message_count;
  return j;
}

Json ConversationUpdatedEvent::to_json() const {
  Json j = Json::object();
  j["conversationId"] = conversation_id;
  j["title"] = title;
  j["messageCount"] = message_count;
  return j;
}

Json ChatMessageItem::to_json() const {
  Json j = Json::object();
  // The generic lambda is compiled for each member type, which lets `if constexpr` send only the
  // optional members through or_null.
  item_fields::each([&](size_t, const auto& f) {
    const auto& value = this->*f.member;
    if constexpr (item_fields::is_optional<std::remove_cvref_t<decltype(value)>>) j[f.name] = or_null(value);
    else j[f.name] = value;
    return true;
  });
  return j;
}

Result<ChatMessageItem> ChatMessageItem::from_json(const Json& v) {
  ChatMessageItem m;
  // The entries refer to members of `m`, so `m` has to stay in place until read_record has filled
  // it.
  std::vector<serde::Field> fields;
  fields.reserve(item_fields::count);
  item_fields::each([&](size_t, const auto& f) {
    auto& out = m.*f.member;
    using M = std::remove_cvref_t<decltype(out)>;
    // M may itself be an optional, so is_text also decides for the text inside one: `content` gets
    // as_string, `round_number` gets as_i64. Whatever is not text is read as an integer, so a
    // member of another type needs its own branch here.
    auto reader = [](const Json& j) {
      if constexpr (item_fields::is_text<M>) return serde::as_string(j);
      else return serde::as_i64(j);
    };
    if constexpr (item_fields::is_optional<M>) fields.push_back(optional(f.name, out, reader));
    else fields.push_back(required(f.name, out, reader));
    return true;
  });
  QT_TRY_VOID(read_record(v, "struct ChatMessageItem", fields));
  return m;
}

Json PromptVariable::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = or_null(description);
  j["defaultValue"] = or_null(default_value);
  j["required"] = required;
  return j;
}

// `chat::required` is spelled out because the bool member `required` hides the function of that
// name inside this class; `optional` has no such clash.
Result<PromptVariable> PromptVariable::from_json(const Json& v) {
  PromptVariable p;
  QT_TRY_VOID(read_record(v, "struct PromptVariable",
                          {
                              chat::required("name", p.name, serde::as_string),
                              optional("description", p.description, serde::as_string),
                              optional("defaultValue", p.default_value, serde::as_string),
                              chat::required("required", p.required, serde::as_bool),
                          }));
  return p;
}

Json Prompt::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["deskId"] = desk_id;
  j["title"] = title;
  j["content"] = content;
  j["variables"] = list_json(variables);
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  return j;
}

Result<CreatePromptRequest> CreatePromptRequest::from_json(const Json& v) {
  CreatePromptRequest r;
  QT_TRY_VOID(read_record(v, "struct CreatePromptRequest",
                          {
                              required("deskId", r.desk_id, serde::as_string),
                              required("title", r.title, serde::as_string),
                              required("content", r.content, serde::as_string),
                              required("variables", r.variables, variable_list),
                          }));
  return r;
}

// No desk id is read here, unlike in the create request: the record has no field that could move a
// prompt to another desk.
Result<UpdatePromptRequest> UpdatePromptRequest::from_json(const Json& v) {
  UpdatePromptRequest r;
  QT_TRY_VOID(read_record(v, "struct UpdatePromptRequest",
                          {
                              required("id", r.id, serde::as_i64),
                              required("title", r.title, serde::as_string),
                              required("content", r.content, serde::as_string),
                              required("variables", r.variables, variable_list),
                          }));
  return r;
}

std::string variables_text(const std::vector<PromptVariable>& vars) { return dump_json(list_json(vars)); }

// Decoding has two steps, text to JSON and JSON to variables, and a failure in either gives the
// same empty list as a stored "[]". A caller cannot tell these cases apart from the result.
std::vector<PromptVariable> parse_prompt_variables(std::string_view text) {
  // A key given twice in one object makes the stored text unreadable, as any other decoding error.
  auto parsed = parse_json(text, {.refuse_duplicate_keys = true});
  if (!parsed) return {};
  const Json& j = *parsed;
  auto vars = variable_list(j);
  if (!vars) return {};
  return std::move(*vars);
}

}  // namespace quillora::chat
