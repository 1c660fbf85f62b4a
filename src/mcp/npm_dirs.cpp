#include "mcp/npm_dirs.hpp"

#include <filesystem>

#include "logging/log.hpp"
#include "runtime/paths.hpp"

namespace fs = std::filesystem;

namespace quillora::mcp {

Status initialize_npm_directories() {
  auto base = paths::roaming_app_dir();
  if (!base) return {};  // no data folder to put them in: nothing to create
  for (const fs::path& p : {*base / "npm-cache", *base / "npm-global", *base / "npm-global" / "lib"}) {
    // Owner only, whatever the umask: npm runs what it finds in these folders.
    if (auto r = paths::ensure_private_dir(p); !r) {
      LOG_ERROR("quillora_tallisen::mcp::transport", "Failed to create npm directory {}: {}", p.string(), r.error());
      return fail("Failed to initialize npm directories: " + r.error());
    }
  }
  LOG_INFO("quillora_tallisen::mcp::transport", "✅ NPM directories initialized successfully");
  return {};
}

}  // namespace quillora::mcp
