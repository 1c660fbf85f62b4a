// The resource pool commands: attach, fetch, list, verify and forget local files.
#include "analytics/analytics.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "resources/resource_pool.hpp"

namespace quillora::commands {

// Passes each resource command from its arguments to the resource pool and turns the outcome into
// JSON. Pool errors are returned before any answer is built. Attaching is the one command with a
// further effect, an analytics event, and it depends on what the pool reports.
void register_resources_commands(CommandTable& t) {
  t.add_async("add_or_get_resource", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto path, inv.text("filePath"));
    QT_TRY(auto attached, resources::add_or_get_resource(path));
    // Only a newly created entry is counted. Attaching a path for which the pool returns an
    // existing resource gives the same kind of answer but sends no event.
    if (attached.created)
      analytics::send_analytics_event("file_attached", resources::file_attached_props(attached.resource));
    return attached.resource.to_json();
  });
  t.add_async("get_resource", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto id, inv.text("resourceId"));
    QT_TRY(auto r, resources::get_resource(id));
    return r.to_json();
  });
  t.add_async("list_resources", [](const Invocation& inv) -> Result<Json> {
    // The filter may be left out, but one that is given and cannot be parsed fails the command.
    QT_TRY(auto filter, inv.optional<resources::ResourceFilter>("filter", resources::filter_from_json));
    QT_TRY(auto list, resources::list_resources(filter));
    return resources::to_json(list);
  });
  t.add_async("get_conversation_resources", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto id, inv.integer("conversationId"));
    QT_TRY(auto list, resources::get_conversation_resources(id));
    return resources::to_json(list);
  });
  t.add_async("remove_resource", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto id, inv.text("resourceId"));
    QT_TRY_VOID(resources::remove_resource(id));
    return null_answer();
  });
  t.add_async("verify_resources", [](const Invocation&) -> Result<Json> {
    QT_TRY(uint32_t n, resources::verify_resources());
    return Json(n);
  });
}

}  // namespace quillora::commands
