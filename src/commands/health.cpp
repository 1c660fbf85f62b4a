// get_environment: the configuration built afresh at every call.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "config/app_config.hpp"

namespace quillora::commands {

void register_health_commands(CommandTable& t) {
  t.add_sync("get_environment", [](const Invocation&) -> Result<Json> { return config::AppConfig::load().to_json(); });
}

}  // namespace quillora::commands
