#pragma once
// The environment configuration, fixed when the program is built.
#include <string>

#include "runtime/json.hpp"

namespace quillora::config {

struct AppConfig {
  std::string backend_url;
  std::string web_app_url;
  std::string environment;

  // Builds a new copy from the build settings (and their environment overrides) and logs it.
  static AppConfig load();
  Json to_json() const;
};

}  // namespace quillora::config
