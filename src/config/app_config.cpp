/*
 * Gathers the addresses from the settings functions, logs them and gives them out as JSON.
 */
#include "config/app_config.hpp"

#include "logging/log.hpp"
#include "runtime/settings.hpp"

namespace quillora::config {

AppConfig AppConfig::load() {
  // Filled by position, so the values must follow the field order in the struct.
  AppConfig c{settings::backend_url(), settings::web_app_url(), "dev"};
  LOG_INFO("quillora_tallisen::config", "🔧 [CONFIG] Environment: {}, Backend: {}, Web App: {}", c.environment,
           c.backend_url, c.web_app_url);
  return c;
}

Json AppConfig::to_json() const {
  Json j = Json::object();
  j["backend_url"] = backend_url;
  j["web_app_url"] = web_app_url;
  j["environment"] = environment;
  return j;
}

}  // namespace quillora::config
