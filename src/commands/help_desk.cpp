// Help Desk commands: the onboarding step that creates it, and the page's knowledge lookup.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "help_desk/help_desk.hpp"

namespace quillora::commands {

void register_help_desk_commands(CommandTable& t) {
  t.add_sync("create_help_desk_for_current_user", SignedIn{}, [](const Invocation&) -> Result<UserBody> {
    return [](int64_t user_id) -> Result<Json> {
      QT_TRY(auto conn, db::open_app_database());
      QT_TRY_VOID(help_desk::create_help_desk_for_user(conn, user_id));
      return null_answer();
    };
  });
  t.add_sync("get_help_desk_resource_ids", [](const Invocation&) -> Result<Json> {
    QT_TRY(auto ids, help_desk::get_help_desk_resource_ids());
    Json a = Json::array();
    for (auto& id : ids) a.push_back(std::move(id));
    return a;
  });
}

}  // namespace quillora::commands
