/*
 * Turns the configuration of an MCP server into the command that runs it on the bundled Node.js.
 * build_stdio_command refuses unsupported commands, package names and environments before it looks
 * for the runtime, and only then fills in program, arguments, environment and working directory.
 * It starts no process itself.
 */
#include "mcp/transport.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "logging/log.hpp"
#include "mcp/security.hpp"
#include "runtime/node_runtime.hpp"
#include "runtime/paths.hpp"

namespace fs = std::filesystem;

namespace quillora::mcp {

namespace {

// A variable that is set but empty comes back as an empty string, so the callers' defaults apply
// only when it is unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void ensure_mcp_folder() {
  auto home = paths::home_dir();
  if (!home) return;
  fs::path dir = *home / ".mcp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder is cut down to owner-only access (0700) too. A failure here lands in the
  // same `ec` and is only logged; the command is still built.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec)
    LOG_WARN(kTransportTarget, "⚠️ Failed to ensure .mcp directory exists: {}", ec.message());
  else
    LOG_INFO(kTransportTarget, "✅ .mcp directory ensured at {}", dir.string());
}

// The runtime folder holding bin/<file>: the configured one, else the one beside the executable,
// else (for an executable in a debug or release folder) the one two levels up.
std::optional<fs::path> find_runtime_file(const std::string& file) {
  std::error_code ec;
  fs::path first = node::runtime_dir() / "bin" / file;
  if (fs::exists(first, ec)) return first;
  // Once this variable is set, even to an empty value, a file missing from the first place is
  // final: there is no fallback.
  if (std::getenv("QUILLORA_NODE_RUNTIME_DIR")) return std::nullopt;
  std::string exe_dir = process::executable_dir();
  if (exe_dir.ends_with("/debug") || exe_dir.ends_with("/release")) {
    fs::path second = fs::path(exe_dir).parent_path().parent_path() / "resources" / "nodejs-linux" / "bin" / file;
    if (fs::exists(second, ec)) return second;
  }
  return std::nullopt;
}

}  // namespace

Result<process::Command> build_stdio_command(const MCPServerConfig& config) {
  ensure_mcp_folder();
  if (!config.command) return fail("Stdio transport requires command");
  const std::string& command = *config.command;
  if (command == "npx") {
    if (auto package = npx_package_argument(config.args)) {
      if (auto ok = validate_npm_package_name(*package); !ok) return fail("Security validation failed: " + ok.error());
      LOG_INFO(kTransportTarget, "✅ Package '{}' passed security validation", *package);
    }
  } else if (command != "npm" && command != "node") {
    return fail("Command '" + command +
                "' is not supported. Only NPM packages can be used as MCP servers. Please use 'npx' to run NPM-based "
                "MCP servers.");
  }
  if (auto ok = validate_env_vars(config.env); !ok) return fail("Environment validation failed: " + ok.error());

  auto found = find_runtime_file(command);
  if (!found) return fail("Bundled Node.js not found. This application requires bundled Node.js to run MCP servers.");
  fs::path bin_dir = found->parent_path();
  LOG_INFO(kTransportTarget, "🚀 Using bundled Node.js for {}", command);

  process::Command out;
  if (command == "node") {
    out.program = found->string();
  } else {
    // npm and npx run as scripts under the bundled node: with /r/bin as `bin_dir`, npx becomes
    // /r/bin/node /r/lib/node_modules/npm/bin/npx-cli.js. The script path has to precede the
    // configured arguments.
    out.program = (bin_dir / "node").string();
    out.args.push_back((bin_dir.parent_path() / "lib" / "node_modules" / "npm" / "bin" / (command + "-cli.js")).string());
  }
  out.args.insert(out.args.end(), config.args.begin(), config.args.end());

  if (auto base = paths::roaming_app_dir()) {
    // This assignment replaces the whole list, so it must stay ahead of the additions below.
    out.env = {{"npm_config_cache", (*base / "npm-cache").string()},
               {"npm_config_prefix", (*base / "npm-global").string()},
               {"npm_config_userconfig", (*base / "npmrc").string()},
               {"npm_config_globalconfig", "/dev/null"},
               {"npm_config_yes", "true"},
               {"npm_config_update_notifier", "false"},
               {"npm_config_progress", "false"},
               {"npm_config_loglevel", "warn"},
               {"NODE_ENV", "production"}};
  }
  auto path = env_text("PATH");
  // The bundled folder leads, so that a child looking up `node` by name finds this one before a
  // system-wide one.
  out.env.emplace_back("PATH", bin_dir.string() + ":" + (path ? *path : std::string("/usr/local/bin:/usr/bin:/bin")));
  auto home = paths::home_dir();
  std::optional<std::string> home_text = home ? std::optional<std::string>(home->string()) : std::nullopt;
  out.env.emplace_back("HOME", home_text.value_or("/tmp"));
  out.env.emplace_back("USER", env_text("USER").value_or("user"));
  // Appended, not merged: a configured HOME becomes a second entry after the one above.
  for (const auto& [k, v] : config.env) out.env.emplace_back(k, v);

  if (config.working_dir) {
    // An empty setting leaves `working_dir` untouched; the home directory is used only when there
    // is no setting at all.
    if (!config.working_dir->empty()) out.working_dir = *config.working_dir;
  } else if (home_text) {
    out.working_dir = *home_text;
  }
  return out;
}

}  // namespace quillora::mcp
