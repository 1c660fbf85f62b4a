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
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) {
      LOG_ERROR("quillora_tallisen::mcp::transport", "Failed to create npm directory {}: {}", p.string(), ec.message());
      return fail("Failed to initialize npm directories: " + ec.message());
    }
  }
  LOG_INFO("quillora_tallisen::mcp::transport", "✅ NPM directories initialized successfully");
  return {};
}

}  // namespace quillora::mcp
