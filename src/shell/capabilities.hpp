#pragma once
// The grant list of the page's plugin commands: which plugin commands a window may call, the
// file-access scope, and the shell plugin's open rule. The program's own commands are not checked.
#include <filesystem>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::shell::capabilities {

// Where the calling page came from.
enum class ExecutionContext { Local, Remote };

// One grant of a command to the windows and web views that match its patterns.
struct GrantEntry {
  std::optional<uint64_t> scope_id;          // into command_scopes (never set here)
  std::vector<std::string> windows;          // glob patterns over window labels
  std::vector<std::string> webviews;         // glob patterns over web-view labels
  ExecutionContext context = ExecutionContext::Local;
  std::string remote_url_pattern;            // only for Remote
};

// Allow and deny values of a scope; each value is a JSON value ({"path": "$HOME/*"} for "fs").
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct GrantList {
  std::map<std::string, std::vector<GrantEntry>> allowed;   // by command key
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;                // by plugin name
  bool own_commands_checked = false;
};

// The grant list, resolved once from the built-in capability and the plugin catalogues.
const GrantList& grant_list();
// Resolves a capability (a window pattern and permission names "plugin:identifier") against the
// built-in catalogues; unknown permissions are an error.
Result<GrantList> resolve_capability(const std::vector<std::string>& windows,
                                     const std::vector<std::string>& permissions);
// The permissions that the built-in capability names, in order.
const std::vector<std::string>& capability_permissions();

// "Command <key> not allowed by ACL" unless the call may run. Keys that do not begin with
// "plugin:" are the program's own commands and always pass.
Status check_plugin_command(std::string_view window_label, std::string_view command_key,
                            ExecutionContext context = ExecutionContext::Local,
                            std::string_view webview_label = {});

// Glob match where "*" and "?" do not cross "/"; with `literal_leading_dot`, a name that begins
// with "." must be matched by a literal ".".
bool glob_match(std::string_view pattern, std::string_view text, bool literal_leading_dot = false);

// The folder behind a scope variable ("$HOME", "$APPDATA", ...), or nothing when the running
// system has none.
std::optional<std::filesystem::path> resolve_base_variable(std::string_view name);

// The file-access scope: the static patterns of the global scope "fs" plus the files and folders
// that the user picked in the open dialog during this run. Paths are compared in canonical form
// (links resolved, no "." or ".." left), so a link cannot lead out of an allowed folder. A check of
// a path name alone races with whoever may change the links on it: code that reads checks the
// object it opened (its location from the descriptor) with `is_allowed_location` as well.
class FileScope {
 public:
  explicit FileScope(const Scope& static_scope);
  // "forbidden path: <path>" unless `path` is allowed.
  Status check_path(const std::filesystem::path& path) const;
  bool is_allowed(const std::filesystem::path& path) const;
  // Whether an already resolved location (absolute, no links, no "." or "..", as the kernel names
  // an open descriptor) is allowed; the location is taken as it stands.
  bool is_allowed_location(const std::filesystem::path& location) const;
  // A file picked in the open dialog: readable until the program ends. The pick is kept as it
  // resolves now; replacing it later by a link grants nothing more.
  void allow_path(const std::filesystem::path& path);
  // A folder picked in the open dialog: its direct entries, or everything below it.
  void allow_directory(const std::filesystem::path& path, bool recursive);

 private:
  // A base folder ("$HOME" or a literal path) and a glob over the rest of the path ("" for the
  // folder itself, "*" for its direct entries, "**" for everything below it).
  struct Pattern {
    std::string base;
    std::string tail;
    bool resolved = false;  // `base` is a location resolved once, compared as it stands
  };
  static std::optional<Pattern> parse_pattern(const Json& value);
  static bool matches(const Pattern& p, const std::filesystem::path& canonical);
  std::vector<Pattern> static_allow_;
  std::vector<Pattern> static_deny_;
  mutable std::mutex mutex_;
  std::vector<Pattern> runtime_allow_;
};

// The process-wide file scope of the page (static patterns from grant_list()).
FileScope& file_scope();

// "plugin:fs|open" is granted for reading: only read-only options pass (no write, append,
// truncate, create or createNew).
Status check_fs_open_options(const Json& options);

// The shell plugin's open rule for "plugin:shell|open".
inline constexpr const char* shell_open_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
Status check_shell_open(std::string_view path);

}  // namespace quillora::shell::capabilities
