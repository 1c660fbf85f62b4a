// Desks, conversations and stored message items as the page reaches them.
#include "chat/conversations.hpp"
#include "chat/desks.hpp"
#include "chat/message_items.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"

namespace quillora::commands {

namespace {
// The desk edits hold the signed-in user's lock until they have answered.
constexpr SignedIn kDeskEdit{"authState", /*held_until_answer=*/true};

void register_desk_commands(CommandTable& t) {
  t.add_sync("get_desks", [](const Invocation&) -> Result<Json> {
    QT_TRY(auto desks, chat::get_desks());
    return chat::list_json(desks);
  });
  // Each QT_TRY assigns straight into a field of `d`, and the desk is created only after all five
  // are read, so a bad argument stores nothing.
  t.add_sync("create_desk", [](const Invocation& inv) -> Result<Json> {
    chat::NewDesk d;
    QT_TRY(d.name, inv.text("name"));
    QT_TRY(d.description, inv.optional_text("description"));
    QT_TRY(d.category, inv.text("category"));
    QT_TRY(d.system_prompt, inv.optional_text("systemPrompt"));
    QT_TRY(d.enriched_data, inv.optional_text("enrichedData"));
    QT_TRY(auto desk, chat::create_desk(d));
    return desk.to_json();
  });
  // Works in two stages: this handler reads the arguments, and the body it returns runs once the
  // user check has passed, still under the lock that kDeskEdit asks for.
  t.add_sync("update_desk", kDeskEdit, [](const Invocation& inv) -> Result<UserBody> {
    chat::DeskChanges c;
    QT_TRY(c.desk_id, inv.text("deskId"));
    QT_TRY(c.name, inv.text("name"));
    QT_TRY(c.category, inv.text("category"));
    // A text, or null, replaces the stored value; a key left out keeps it.
    QT_TRY(auto description, inv.optional_text("description"));
    QT_TRY(auto system_prompt, inv.optional_text("systemPrompt"));
    // optional_text gives the same empty value for null and for a missing key, so only has() can
    // separate them. With {"description": null} the change is set to an empty value; without the
    // key it is left unset.
    if (inv.has("description")) c.description = std::move(description);
    if (inv.has("systemPrompt")) c.system_prompt = std::move(system_prompt);
    // `inv` can be held by reference only because the body runs before the Invocation ends; `c` is
    // local to this handler and is copied. The app handle is present by then, since the AuthState
    // lookup before the body fails without one. The user id goes unused: the rule only asks that
    // someone is signed in.
    return [&inv, c](int64_t) -> Result<Json> {
      QT_TRY(auto desk, chat::update_desk(*inv.app(), c));
      return desk.to_json();
    };
  });
  t.add_sync("update_desk_positions", [](const Invocation& inv) -> Result<Json> {
    // The error of an unreadable list names `positions`, and no desk is moved then, as the update
    // comes after.
    QT_TRY(auto positions, inv.required("positions", [](const Json& v) {
      return serde::as_list<chat::DeskPosition>(v, chat::DeskPosition::from_json);
    }));
    QT_TRY_VOID(chat::update_desk_positions(positions));
    return null_answer();
  });
  t.add_sync("delete_desk", kDeskEdit, [](const Invocation& inv) -> Result<UserBody> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    return [desk_id](int64_t) -> Result<Json> {
      QT_TRY_VOID(chat::delete_desk(desk_id));
      return null_answer();
    };
  });
  t.add_sync("get_desk_tool_calls_count", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    QT_TRY(int64_t n, chat::desk_tool_calls_count(desk_id));
    return Json(n);
  });
  t.add_sync("get_desk_resources_count", [](const Invocation& inv) -> Result<Json> {
    // Read only to keep the argument required: a call without `deskId` still gets the usual error,
    // though the count does not depend on the desk.
    QT_TRY(auto desk_id, inv.text("deskId"));
    (void)desk_id;  // the pool belongs to no desk
    QT_TRY(int64_t n, chat::recent_resources_count());
    return Json(n);
  });
}

void register_conversation_commands(CommandTable& t) {
  // The default rule locks the user only to copy the id, so the list is read without the lock and
  // a sign-out need not wait for it.
  t.add_sync("get_conversations_for_desk", SignedIn{}, [](const Invocation& inv) -> Result<UserBody> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    return [desk_id](int64_t user) -> Result<Json> {
      QT_TRY(auto list, chat::get_conversations_for_desk(user, desk_id));
      return chat::list_json(list);
    };
  });
  t.add_sync("create_conversation_for_desk", SignedIn{}, [](const Invocation& inv) -> Result<UserBody> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    return [desk_id](int64_t user) -> Result<Json> {
      QT_TRY(int64_t id, chat::create_conversation_for_desk(user, desk_id));
      // The page gets an object such as {"id": 7}, not the bare number.
      Json j = Json::object();
      j["id"] = id;
      return j;
    };
  });
  t.add_sync("get_conversation", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(int64_t id, inv.integer("id"));
    QT_TRY(auto c, chat::get_conversation(id));
    return c.to_json();
  });
  t.add_sync("update_conversation_title", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(int64_t id, inv.integer("id"));
    QT_TRY(auto title, inv.text("title"));
    QT_TRY_VOID(chat::update_conversation_title(*inv.app(), id, title));
    return null_answer();
  });
  t.add_sync("delete_conversation", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(int64_t id, inv.integer("id"));
    QT_TRY_VOID(chat::delete_conversation(id));
    return null_answer();
  });
  t.add_sync("debug_database_contents", [](const Invocation&) -> Result<Json> {
    QT_TRY(auto text, chat::debug_database_contents());
    return Json(std::move(text));
  });
}

void register_item_commands(CommandTable& t) {
  t.add_sync("save_chat_message_item", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto item, inv.required("item", chat::ChatMessageItem::from_json));
    QT_TRY_VOID(chat::save_chat_message_item(*inv.app(), item));
    return null_answer();
  });
  // A long conversation's answer is written row by row into the text that carries it, never held
  // as records or a JSON tree.
  t.add_sync("load_chat_message_items", [](const Invocation& inv) -> Answer {
    QT_TRY(int64_t id, inv.integer("conversationId"));
    // `id` is captured by value because the writer may run after this handler and its Invocation
    // are gone. The answer counts as a value until then, so an error from reading the rows shows
    // up only when the text is written.
    return ValueWriter([id](JsonWriter& out) { return chat::write_chat_message_items(id, out); });
  });
}
}  // namespace

// The three groups may be registered in any order, since commands are found by name.
void register_chat_commands(CommandTable& t) {
  register_desk_commands(t);
  register_conversation_commands(t);
  register_item_commands(t);
}

}  // namespace quillora::commands
