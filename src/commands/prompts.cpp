// The prompt library commands; each holds the signed-in user's lock until it answers.
#include "chat/prompts.hpp"
#include "account/auth_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"

namespace quillora::commands {

void register_prompt_commands(CommandTable& t) {
  using account::AuthState;
  t.add_sync("create_prompt", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto req, inv.required("request", chat::CreatePromptRequest::from_json));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    auto user = state->current_user_id.lock();
    if (!*user) return fail("Not authenticated");
    QT_TRY(auto p, chat::create_prompt(req));
    return p.to_json();
  });
  t.add_sync("get_prompts_for_desk", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    auto user = state->current_user_id.lock();
    if (!*user) return fail("Not authenticated");
    QT_TRY(auto list, chat::get_prompts_for_desk(desk_id));
    return chat::list_json(list);
  });
  t.add_sync("delete_prompt", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(int64_t id, inv.integer("promptId"));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    auto user = state->current_user_id.lock();
    if (!*user) return fail("Not authenticated");
    QT_TRY_VOID(chat::delete_prompt(id));
    return null_answer();
  });
  t.add_sync("update_prompt", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto req, inv.required("request", chat::UpdatePromptRequest::from_json));
    QT_TRY(auto state, inv.state<AuthState>("state"));
    auto user = state->current_user_id.lock();
    if (!*user) return fail("Not authenticated");
    QT_TRY(auto p, chat::update_prompt(req));
    return p.to_json();
  });
}

}  // namespace quillora::commands
