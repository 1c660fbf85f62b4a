// track_analytics_event: the page's own analytics events go through the shared sender.
#include "analytics/analytics.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"

namespace quillora::commands {

void register_analytics_commands(CommandTable& t) {
  t.add_async("track_analytics_event", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto name, inv.text("eventName"));
    QT_TRY(auto props, inv.optional_json_map("properties"));
    analytics::send_analytics_event(std::move(name), std::move(props));
    return null_answer();
  });
}

}  // namespace quillora::commands
