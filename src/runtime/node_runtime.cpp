/*
 * Locates the Node.js tools and asks the node binary for its version; each path is built from
 * runtime_dir(), so one environment variable moves them together.
 */
#include "runtime/node_runtime.hpp"

#include <cstdlib>

#include "runtime/process.hpp"

namespace fs = std::filesystem;

namespace quillora::node {

fs::path runtime_dir() {
  // A variable set to an empty string counts as unset.
  if (const char* d = std::getenv("QUILLORA_NODE_RUNTIME_DIR"); d && *d) return fs::path(d);
  return fs::path(process::executable_dir()) / "resources" / "nodejs-linux";
}
fs::path node_binary() { return runtime_dir() / "bin" / "node"; }
fs::path npm_binary() { return runtime_dir() / "bin" / "npm"; }
fs::path npx_binary() { return runtime_dir() / "bin" / "npx"; }

std::optional<std::string> node_version() {
  fs::path bin = node_binary();
  std::error_code ec;
  // With the error_code, a failed lookup reads as a missing binary instead of throwing.
  if (!fs::exists(bin, ec)) return std::nullopt;
  auto out = process::run_capture({bin.string(), "--version"}, std::chrono::seconds(10));
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string v = out->out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  // Output of only line ends and spaces gives no version.
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace quillora::node
