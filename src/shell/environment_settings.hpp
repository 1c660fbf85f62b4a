// Settings the program gives its own environment before its first thread starts, for the
// libraries it loads and the web processes it starts.
#pragma once

#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillora::shell {

using EnvironmentSetting = std::pair<const char*, const char*>;

// Sets each of `settings` that the environment does not have yet (a value the user set is kept);
// the names of the settings it set. Called while the process has a single thread.
inline std::vector<std::string> set_missing(std::span<const EnvironmentSetting> settings) {
  std::vector<std::string> set;
  for (const auto& [name, value] : settings)
    if (!std::getenv(name)) {
      ::setenv(name, value, 1);
      set.emplace_back(name);
    }
  return set;
}

}  // namespace quillora::shell
