// The prompt library commands; each is for the signed-in user and holds the user's lock until it answers.
#include "chat/prompts.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"

namespace quillora::commands {

// Creates, lists, deletes and updates prompts in two steps. The outer lambda reads the arguments
// and may fail; on success it returns a body that takes the signed-in user's id and does the work.
// The bodies leave that id unnamed and unused, so sign-in acts as a gate and does not filter by
// user.
void register_prompt_commands(CommandTable& t) {
  constexpr SignedIn kHeld{"state", /*held_until_answer=*/true};
  t.add_sync("create_prompt", kHeld, [](const Invocation& inv) -> Result<UserBody> {
    QT_TRY(auto req, inv.required("request", chat::CreatePromptRequest::from_json));
    // The request is captured by value because this body runs after the outer lambda has returned,
    // when its locals are gone. The other bodies capture their arguments the same way.
    return [req](int64_t) -> Result<Json> {
      QT_TRY(auto p, chat::create_prompt(req));
      return p.to_json();
    };
  });
  t.add_sync("get_prompts_for_desk", kHeld, [](const Invocation& inv) -> Result<UserBody> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    return [desk_id](int64_t) -> Result<Json> {
      QT_TRY(auto list, chat::get_prompts_for_desk(desk_id));
      return chat::list_json(list);
    };
  });
  t.add_sync("delete_prompt", kHeld, [](const Invocation& inv) -> Result<UserBody> {
    QT_TRY(int64_t id, inv.integer("promptId"));
    return [id](int64_t) -> Result<Json> {
      QT_TRY_VOID(chat::delete_prompt(id));
      return null_answer();
    };
  });
  t.add_sync("update_prompt", kHeld, [](const Invocation& inv) -> Result<UserBody> {
    QT_TRY(auto req, inv.required("request", chat::UpdatePromptRequest::from_json));
    return [req](int64_t) -> Result<Json> {
      QT_TRY(auto p, chat::update_prompt(req));
      return p.to_json();
    };
  });
}

}  // namespace quillora::commands
