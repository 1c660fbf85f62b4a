/*
 * Decides which plugin commands a window may call and which files the page may reach. Permission
 * names such as "fs:read-all" are looked up in built-in catalogues, and a Resolver expands them
 * into a GrantList: command keys with the windows they hold for, and path values for a plugin's
 * global scope. grant_list() does this once for the window "main"; check_plugin_command reads its
 * command tables and file_scope() its "fs" scope. FileScope compares canonical paths with folder
 * variables and globs, and adds grants made at run time. In both checks a deny beats an allow.
 */
#include "shell/capabilities.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <regex>
#include <set>

#include "files/file_io.hpp"
#include "logging/log.hpp"
#include "runtime/paths.hpp"

namespace fs = std::filesystem;

namespace quillora::shell::capabilities {

namespace {

constexpr const char* kCapabilitiesTarget = "quillora_tallisen::shell::capabilities";

// One named permission of a plugin catalogue.
struct Permission {
  std::string id;
  std::vector<std::string> allow;   // command names
  std::vector<std::string> deny;
  // Resolver::apply reads these only when both command lists are empty, so a permission carries
  // either commands or scope values.
  std::vector<Json> scope_allow;    // values added to the plugin's global scope
  std::vector<Json> scope_deny;
};

struct PermissionSet {
  std::string id;
  std::vector<std::string> permissions;
};

// Permission names are looked up by `key`, while command keys are built from `plugin`:
// "core:window:allow-show" grants "plugin:window|show".
struct Catalogue {
  std::string key;      // "core:window", "fs"
  std::string plugin;   // the name in command keys: "window", "fs"
  // The ids that "<key>:default" stands for; each must exist in this catalogue, or resolving
  // fails.
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

// Permission ids use hyphens and command keys keep their underscores: "emit_to" is granted by
// "allow-emit-to".
std::string kebab(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// "allow-<command>" and "deny-<command>" for each command.
void add_single_command_permissions(Catalogue& c, const std::vector<std::string>& commands) {
  for (const auto& cmd : commands) {
    c.permissions.push_back({"allow-" + kebab(cmd), {cmd}, {}, {}, {}});
    c.permissions.push_back({"deny-" + kebab(cmd), {}, {cmd}, {}, {}});
  }
}

// Builds ids only. The permissions behind them come from add_single_command_permissions, which
// must be given the same commands: an id without a permission makes Resolver::add fail.
std::vector<std::string> allow_names(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back("allow-" + kebab(c));
  return out;
}

Json path_value(std::string p) { return Json{{"path", std::move(p)}}; }

std::vector<Catalogue> build_catalogues() {
  std::vector<Catalogue> cats;

  {
    Catalogue c{"core:app", "app", {}, {}, {}};
    const std::vector<std::string> defaults{"version", "name", "shell_version", "identifier", "bundle_type"};
    add_single_command_permissions(c, defaults);
    // These exist as permissions but stay out of the default set, so a capability has to name each
    // one it wants.
    add_single_command_permissions(c, {"app_show", "app_hide", "default_window_icon", "set_app_theme"});
    c.default_set = allow_names(defaults);
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"core:event", "event", {}, {}, {}};
    const std::vector<std::string> defaults{"listen", "unlisten", "emit", "emit_to"};
    add_single_command_permissions(c, defaults);
    c.default_set = allow_names(defaults);
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"core:window", "window", {}, {}, {}};
    const std::vector<std::string> queries{
        "get_all_windows", "scale_factor",  "inner_position", "outer_position",   "inner_size",
        "outer_size",      "is_fullscreen", "is_minimized",   "is_maximized",     "is_focused",
        "is_decorated",    "is_resizable",  "is_maximizable", "is_minimizable",   "is_closable",
        "is_visible",      "is_enabled",    "title",          "current_monitor",  "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
        "internal_toggle_maximize"};
    add_single_command_permissions(c, queries);
    add_single_command_permissions(
        c, {"create", "show", "hide", "close", "destroy", "set_focus", "minimize", "unminimize", "maximize",
            "unmaximize", "toggle_maximize", "set_size", "set_min_size", "set_max_size", "set_position",
            "set_title", "set_fullscreen", "set_always_on_top", "set_decorations", "set_resizable",
            "set_icon", "start_dragging", "start_resize_dragging", "center", "request_user_attention"});
    // Only the queries are default: with "core:window:default" alone a window can ask for
    // "inner_size" but not call "set_size".
    c.default_set = allow_names(queries);
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"core:webview", "webview", {}, {}, {}};
    const std::vector<std::string> defaults{"get_all_webviews", "webview_position", "webview_size",
                                            "internal_toggle_devtools"};
    add_single_command_permissions(c, defaults);
    add_single_command_permissions(c, {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
                                       "set_webview_position", "set_webview_focus", "set_webview_zoom",
                                       "print", "reparent", "clear_all_browsing_data"});
    c.default_set = allow_names(defaults);
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"dialog", "dialog", {}, {}, {}};
    const std::vector<std::string> defaults{"ask", "confirm", "message", "save", "open"};
    add_single_command_permissions(c, defaults);
    c.default_set = allow_names(defaults);
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"fs", "fs", {}, {}, {}};
    add_single_command_permissions(
        c, {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
            "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
            "seek", "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"});
    // The default set: create the app's folders and read inside them (its command lists also
    // name the two app scopes).
    c.permissions.push_back({"create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}, {}, {}});
    c.permissions.push_back({"read-app-specific-dirs-recursive",
                             {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                              "read_text_file_lines_next", "exists", "scope-app-recursive"},
                             {}, {}, {}});
    c.default_set = {"create-app-specific-dirs", "read-app-specific-dirs-recursive"};
    // Names commands and adds no path; folders come from the "scope-" permissions below.
    c.permissions.push_back({"read-all",
                             {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                              "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
                              "unwatch"},
                             {}, {}, {}});
    c.permissions.push_back({"write-all",
                             {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                              "write_file", "write_text_file"},
                             {}, {}, {}});
    Permission app{"scope-app", {}, {}, {}, {}};
    for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
      app.scope_allow.push_back(path_value(v));
      app.scope_allow.push_back(path_value(std::string(v) + "/*"));
    }
    c.permissions.push_back(std::move(app));
    const std::vector<std::pair<std::string, std::string>> folders{
        {"appcache", "$APPCACHE"}, {"appconfig", "$APPCONFIG"}, {"appdata", "$APPDATA"},
        {"applocaldata", "$APPLOCALDATA"}, {"applog", "$APPLOG"}, {"audio", "$AUDIO"},
        {"cache", "$CACHE"}, {"config", "$CONFIG"}, {"data", "$DATA"}, {"desktop", "$DESKTOP"},
        {"document", "$DOCUMENT"}, {"download", "$DOWNLOAD"}, {"home", "$HOME"}, {"localdata", "$LOCALDATA"},
        {"picture", "$PICTURE"}, {"public", "$PUBLIC"}, {"resource", "$RESOURCE"}, {"runtime", "$RUNTIME"},
        {"temp", "$TEMP"}, {"video", "$VIDEO"}};
    for (const auto& [name, var] : folders) {
      c.permissions.push_back({"scope-" + name, {}, {}, {path_value(var), path_value(var + "/*")}, {}});
      c.permissions.push_back({"scope-" + name + "-recursive", {}, {}, {path_value(var), path_value(var + "/**")}, {}});
    }
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"process", "process", {}, {}, {}};
    add_single_command_permissions(c, {"restart", "exit"});
    c.default_set = {"allow-restart", "allow-exit"};
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"shell", "shell", {}, {}, {}};
    add_single_command_permissions(c, {"open", "execute", "spawn", "kill", "stdin_write"});
    // "execute" and "spawn" have to be granted by name.
    c.default_set = {"allow-open"};
    cats.push_back(std::move(c));
  }
  {
    Catalogue c{"updater", "updater", {}, {}, {}};
    const std::vector<std::string> defaults{"check", "download", "install", "download_and_install"};
    add_single_command_permissions(c, defaults);
    c.default_set = allow_names(defaults);
    cats.push_back(std::move(c));
  }
  return cats;
}

const std::vector<Catalogue>& catalogues() {
  // Built at the first call and constant from then on, so references into it stay valid.
  static const std::vector<Catalogue> cats = build_catalogues();
  return cats;
}

// Expands permission ids into `out_`. It holds references to the window list and to the result, so
// both must outlive it. A failed add can leave part of its grants in the result, which
// resolve_capability then discards.
class Resolver {
 public:
  Resolver(const std::vector<std::string>& windows, GrantList& out) : windows_(windows), out_(out) {}

  Status add(const Catalogue& cat, std::string_view id, int depth) {
    // The first call starts at 0 and each expansion adds one, so a set that contains itself ends
    // in an error instead of endless recursion.
    if (depth > 16) return fail("permission sets nest too deeply at " + cat.key + ":" + std::string(id));
    // Tested before sets and permissions, so an entry of either kind with this id would not be
    // reached.
    if (id == "default") {
      for (const auto& p : cat.default_set) QT_TRY_VOID(add(cat, p, depth + 1));
      return {};
    }
    for (const auto& set : cat.sets)
      if (set.id == id) {
        for (const auto& p : set.permissions) QT_TRY_VOID(add(cat, p, depth + 1));
        return {};
      }
    for (const auto& perm : cat.permissions)
      if (perm.id == id) {
        apply(cat, perm);
        return {};
      }
    // An unknown id is an error and not skipped, so a misspelt name shows up at once and not later
    // as a missing grant.
    return fail("unknown permission: " + cat.key + ":" + std::string(id));
  }

 private:
  void apply(const Catalogue& cat, const Permission& perm) {
    // A permission without commands is purely a scope. Its values are appended to the plugin's
    // scope, which is not tied to the windows of this resolver.
    if (perm.allow.empty() && perm.deny.empty()) {
      auto& scope = out_.global_scopes[cat.plugin];
      scope.allow.insert(scope.allow.end(), perm.scope_allow.begin(), perm.scope_allow.end());
      scope.deny.insert(scope.deny.end(), perm.scope_deny.begin(), perm.scope_deny.end());
      return;
    }
    // Each grant adds one entry under the command's key: "core:event:allow-listen" for "main" puts
    // an entry with that window into allowed["plugin:event|listen"]. A command granted twice, as
    // "open" is by "dialog:default" and "dialog:allow-open", gets two equal entries, which changes
    // no result because one match is enough.
    GrantEntry entry;
    entry.windows = windows_;
    entry.context = ExecutionContext::Local;
    for (const auto& cmd : perm.allow) out_.allowed["plugin:" + cat.plugin + "|" + cmd].push_back(entry);
    for (const auto& cmd : perm.deny) out_.denied["plugin:" + cat.plugin + "|" + cmd].push_back(entry);
  }

  const std::vector<std::string>& windows_;
  GrantList& out_;
};

// The context must be equal; after that, one hit among the window or webview patterns is enough.
// An entry with both lists empty matches nothing.
bool entry_matches(const GrantEntry& e, std::string_view window, std::string_view webview, ExecutionContext ctx) {
  if (e.context != ctx) return false;
  for (const auto& w : e.windows)
    if (glob_match(w, window)) return true;
  for (const auto& w : e.webviews)
    if (glob_match(w, webview)) return true;
  return false;
}

bool any_entry_matches(const std::map<std::string, std::vector<GrantEntry>>& table, std::string_view key,
                       std::string_view window, std::string_view webview, ExecutionContext ctx) {
  auto it = table.find(std::string(key));
  // A key that no permission mentions has no entries and so no match.
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const GrantEntry& e) { return entry_matches(e, window, webview, ctx); });
}

// Matches the pattern `p` against `t` from index `ti` to its end, byte by byte. The pattern is cut
// as it is used up, but the text is passed whole with an index, because the test for the start of
// a component looks at the byte before. At a wildcard, the recursion tries each length it could
// take, from zero upwards.
bool glob_at(std::string_view p, std::string_view t, size_t ti, bool dot) {
  auto segment_start = [&](size_t i) { return i == 0 || t[i - 1] == '/'; };
  // A wildcard may not take a "." that begins a path component.
  auto hidden = [&](size_t i) { return dot && t[i] == '.' && segment_start(i); };
  if (p.empty()) return ti == t.size();
  // Must be tested before the single star, or "**" would be read as two stars that both stop at
  // "/".
  if (p.starts_with("**")) {
    std::string_view rest = p.substr(2);
    for (size_t k = ti; k <= t.size(); ++k) {
      // The rest is tried before the hidden test, so a dot written in the pattern can still match:
      // "**.git" takes "a/.git", while "**" alone stops at that dot when `dot` is set.
      if (glob_at(rest, t, k, dot)) return true;
      if (k < t.size() && hidden(k)) return false;
    }
    return false;
  }
  if (p.front() == '*') {
    std::string_view rest = p.substr(1);
    for (size_t k = ti; k <= t.size(); ++k) {
      if (glob_at(rest, t, k, dot)) return true;
      // The end test comes first because it guards t[k]. "*" on "a/b" passes over "a", meets the
      // slash at index 1 and fails.
      if (k == t.size() || t[k] == '/' || hidden(k)) return false;
    }
    return false;
  }
  // What follows needs one more byte of text, whether "?" or a literal.
  if (ti >= t.size()) return false;
  if (p.front() == '?') {
    if (t[ti] == '/' || hidden(ti)) return false;
    return glob_at(p.substr(1), t, ti + 1, dot);
  }
  if (p.front() != t[ti]) return false;
  return glob_at(p.substr(1), t, ti + 1, dot);
}

// Unset, empty and relative values all count as absent, so callers have a single case to handle.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// A folder of the XDG user dirs ("DOCUMENTS"), from user-dirs.dirs, else <home>/<fallback>.
std::optional<fs::path> user_dir(const char* xdg_name, const char* fallback) {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  fs::path config = env_path("XDG_CONFIG_HOME").value_or(*home / ".config");
  // A regular file of a small size only: never blocks on a FIFO, never reads without bound.
  std::string text;
  if (auto fd = files::open_regular(config / "user-dirs.dirs"))
    if (auto read = files::read_once(*fd, 64 * 1024)) text = std::move(*read);
  std::istringstream in(text);
  std::string line;
  const std::string prefix = std::string("XDG_") + xdg_name + "_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For "$HOME/Documents" the text after the variable is "/Documents". relative_path drops its
    // slash, since joining an absolute path would replace the home folder instead of extending it.
    if (value.starts_with("$HOME")) return *home / fs::path(value.substr(5)).relative_path();
    fs::path p(value);
    // A relative value is passed over and the search goes on; the fallback serves when no line
    // gave a folder or the file could not be read.
    if (p.is_absolute()) return p;
  }
  return *home / fallback;
}

// Drops the error text: for the scope, a folder that cannot be determined is simply absent.
std::optional<fs::path> from_result(Result<fs::path> r) {
  if (!r) return std::nullopt;
  return *r;
}

// The one form in which paths are compared: links followed as far as the path exists, "." and ".."
// removed, no slash at the end. Scope folders and requested paths both pass through it, or equal
// places could compare as different. The path need not exist; if the lookup fails, a purely
// textual clean-up stands in.
fs::path canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  // weakly_canonical keeps a trailing separator of the input; the matcher compares without one.
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

const std::vector<std::string>& capability_permissions() {
  // None of the "-recursive" folder scopes is listed, so "fs:scope-home" reaches the home folder
  // and its direct entries, without those whose names begin with a dot.
  static const std::vector<std::string> perms{
      "core:app:default",      "core:event:default",   "core:window:default",  "core:webview:default",
      "dialog:default",        "dialog:allow-open",    "fs:default",           "fs:read-all",
      "fs:allow-read-file",    "fs:scope-app",         "fs:scope-appcache",    "fs:scope-appconfig",
      "fs:scope-appdata",      "fs:scope-applocaldata", "fs:scope-applog",     "fs:scope-desktop",
      "fs:scope-document",     "fs:scope-download",    "fs:scope-home",        "fs:scope-picture",
      "fs:scope-public",       "fs:scope-resource",    "fs:scope-runtime",     "fs:scope-temp",
      "fs:scope-video",        "process:allow-restart", "shell:allow-open",    "updater:default",
      "updater:allow-check",   "updater:allow-download-and-install"};
  return perms;
}

Result<GrantList> resolve_capability(const std::vector<std::string>& windows,
                                     const std::vector<std::string>& permissions) {
  GrantList out;
  Resolver resolver(windows, out);
  for (const auto& name : permissions) {
    // Split at the last colon, because a key may hold one itself: "core:window:default" gives the
    // key "core:window" and the id "default".
    auto colon = name.rfind(':');
    if (colon == std::string::npos) return fail("invalid permission name: " + name);
    std::string_view key = std::string_view(name).substr(0, colon);
    std::string_view id = std::string_view(name).substr(colon + 1);
    const auto& cats = catalogues();
    auto cat = std::find_if(cats.begin(), cats.end(), [&](const Catalogue& c) { return c.key == key; });
    if (cat == cats.end()) return fail("unknown plugin in permission: " + name);
    QT_TRY_VOID(resolver.add(*cat, id, 0));
  }
  return out;
}

const GrantList& grant_list() {
  // Resolved at first use, and only once even when several threads arrive together.
  static const GrantList list = [] {
    auto r = resolve_capability({"main"}, capability_permissions());
    if (!r) {
      // The capability is fixed at build time; a failure here is a programming error.
      LOG_ERROR(kCapabilitiesTarget, "the built-in capability does not resolve: {}", r.error());
      std::abort();
    }
    return std::move(*r);
  }();
  return list;
}

bool glob_match(std::string_view pattern, std::string_view text, bool literal_leading_dot) {
  return glob_at(pattern, text, 0, literal_leading_dot);
}

Status check_plugin_command(std::string_view window_label, std::string_view command_key, ExecutionContext context,
                            std::string_view webview_label) {
  const GrantList& g = grant_list();
  // Commands without the "plugin:" prefix pass unchecked unless the list asks for them to be
  // checked as well.
  if (!command_key.starts_with("plugin:") && !g.own_commands_checked) return {};
  // Without a label of its own, the webview is matched under the window's label.
  std::string_view webview = webview_label.empty() ? window_label : webview_label;
  // Both tables are consulted, so one matching deny entry outweighs any number of allow entries.
  bool allowed = any_entry_matches(g.allowed, command_key, window_label, webview, context) &&
                 !any_entry_matches(g.denied, command_key, window_label, webview, context);
  if (!allowed) {
    LOG_DEBUG(kCapabilitiesTarget, "refused {} from window {}", command_key, window_label);
    return fail("Command " + std::string(command_key) + " not allowed by ACL");
  }
  return {};
}

// Gives nothing for an unknown name and for a folder that cannot be determined; FileScope::matches
// then lets the pattern match no path. Different names may share a folder, as "$APPDATA" and
// "$APPLOCALDATA" do.
std::optional<fs::path> resolve_base_variable(std::string_view name) {
  if (name == "$APPCONFIG") return from_result(paths::config_dir());
  if (name == "$APPDATA" || name == "$APPLOCALDATA") return from_result(paths::app_data_dir());
  if (name == "$APPCACHE") return from_result(paths::cache_dir());
  if (name == "$APPLOG") return from_result(paths::log_dir());
  if (name == "$HOME") return from_result(paths::home_dir());
  if (name == "$DATA" || name == "$LOCALDATA") return from_result(paths::data_home());
  if (name == "$CONFIG") {
    if (auto p = env_path("XDG_CONFIG_HOME")) return p;
    if (auto h = paths::home_dir()) return *h / ".config";
    return std::nullopt;
  }
  if (name == "$CACHE") {
    if (auto p = env_path("XDG_CACHE_HOME")) return p;
    if (auto h = paths::home_dir()) return *h / ".cache";
    return std::nullopt;
  }
  if (name == "$DESKTOP") return user_dir("DESKTOP", "Desktop");
  if (name == "$DOCUMENT") return user_dir("DOCUMENTS", "Documents");
  if (name == "$DOWNLOAD") return user_dir("DOWNLOAD", "Downloads");
  if (name == "$PICTURE") return user_dir("PICTURES", "Pictures");
  if (name == "$PUBLIC") return user_dir("PUBLICSHARE", "Public");
  if (name == "$VIDEO") return user_dir("VIDEOS", "Videos");
  if (name == "$AUDIO") return user_dir("MUSIC", "Music");
  if (name == "$RUNTIME") return env_path("XDG_RUNTIME_DIR");
  if (name == "$TEMP") {
    std::error_code ec;
    // Reports an error when, for example, TMPDIR names a directory that does not exist.
    fs::path t = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    return t;
  }
  if (name == "$RESOURCE") {
    std::error_code ec;
    // The link names the running executable, so the result does not depend on the working
    // directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }
  return std::nullopt;
}

// ---- file scope ----

FileScope::FileScope(const Scope& static_scope) {
  for (const auto& v : static_scope.allow)
    if (auto p = parse_pattern(v)) static_allow_.push_back(*p);
  for (const auto& v : static_scope.deny)
    if (auto p = parse_pattern(v)) static_deny_.push_back(*p);
}

std::optional<FileScope::Pattern> FileScope::parse_pattern(const Json& value) {
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_object() && value.contains("path") && value["path"].is_string())
    text = value["path"].get<std::string>();
  else
    return std::nullopt;
  std::string base = text, tail;
  if (auto slash = text.find('/', text.starts_with("$") ? 0 : std::string::npos); slash != std::string::npos) {
    base = text.substr(0, slash);
    tail = text.substr(slash + 1);
  }
  if (!base.starts_with("$")) return Pattern{text, ""};
  return Pattern{base, tail};
}

// `canonical` must already have the shape canonical_form gives. Variables are resolved anew at
// each call, so an edited user-dirs.dirs counts from the next check, while bases marked `resolved`
// are used as stored.
bool FileScope::matches(const Pattern& p, const fs::path& canonical) {
  fs::path base;
  if (p.base.starts_with("$")) {
    auto folder = resolve_base_variable(p.base);
    if (!folder) return false;  // no such folder on this system: the pattern matches nothing
    base = canonical_form(*folder);
  } else {
    base = p.resolved ? fs::path(p.base) : canonical_form(p.base);
  }
  const std::string b = base.string();
  const std::string c = canonical.string();
  if (p.tail.empty()) return c == b;
  // The closing slash keeps siblings out: "/srv/data2/x" does not start with "/srv/data/". The
  // root already ends in a slash and must not get a second one.
  const std::string prefix = b == "/" ? b : b + "/";
  if (!c.starts_with(prefix) || c.size() == prefix.size()) return false;
  // A leading dot has to be written in the pattern: the tail "*" takes "notes.txt" but not
  // ".profile".
  return glob_match(p.tail, std::string_view(c).substr(prefix.size()), true);
}

bool FileScope::is_allowed(const fs::path& path) const {
  // Refused before canonical_form, where the result for a relative path could depend on the
  // working directory.
  if (!path.is_absolute()) return false;
  return is_allowed_location(canonical_form(path));
}

// For callers that already hold a canonical path; it is compared as given.
bool FileScope::is_allowed_location(const fs::path& c) const {
  if (!c.is_absolute()) return false;
  auto hit = [&](const std::vector<Pattern>& list) {
    return std::any_of(list.begin(), list.end(), [&](const Pattern& p) { return matches(p, c); });
  };
  // A deny ends the check at once, so a grant made at run time cannot open a path that the static
  // scope denies.
  if (hit(static_deny_)) return false;
  if (hit(static_allow_)) return true;
  // Guards the list that allow_path and allow_directory extend; the static lists are filled in the
  // constructor.
  std::lock_guard lock(mutex_);
  return hit(runtime_allow_);
}

Status FileScope::check_path(const fs::path& path) const {
  if (is_allowed(path)) return {};
  return fail("forbidden path: " + path.string());
}

void FileScope::allow_path(const fs::path& path) {
  if (!path.is_absolute()) return;
  std::lock_guard lock(mutex_);
  // Made canonical now and marked as resolved: if a link in the path changes later, the grant
  // stays with the old target.
  runtime_allow_.push_back({canonical_form(path).string(), "", true});
}

void FileScope::allow_directory(const fs::path& path, bool recursive) {
  if (!path.is_absolute()) return;
  std::string base = canonical_form(path).string();
  std::lock_guard lock(mutex_);
  // Two patterns, because a tail never matches the folder itself. For "/srv/a" without
  // `recursive`, "/srv/a" and "/srv/a/x.txt" pass and "/srv/a/b/x.txt" does not.
  runtime_allow_.push_back({base, "", true});
  runtime_allow_.push_back({base, recursive ? "**" : "*", true});
}

FileScope& file_scope() {
  // One shared object, so a grant made through it counts in later checks by any caller. Without
  // "fs" values in the grant list it starts empty and refuses each path until something is
  // granted.
  static FileScope scope = [] {
    const auto& g = grant_list();
    auto it = g.global_scopes.find("fs");
    return FileScope(it == g.global_scopes.end() ? Scope{} : it->second);
  }();
  return scope;
}

Status check_fs_open_options(const Json& options) {
  if (options.is_null()) return {};
  if (!options.is_object()) return fail("invalid open options: expected an object");
  // A flag that is absent or false passes; the first one set to true is named in the error.
  for (const char* key : {"write", "append", "truncate", "create", "createNew"}) {
    auto it = options.find(key);
    if (it != options.end() && it->is_boolean() && it->get<bool>())
      return fail(std::string("forbidden open option: ") + key + " (files are opened for reading only)");
  }
  return {};
}

Status check_shell_open(std::string_view path) {
  // Compiled at the first call and reused, as building a regex costs far more than one search.
  static const std::regex rule(shell_open_pattern, std::regex::ECMAScript);
  // regex_search accepts a match anywhere in the text, so only anchors inside shell_open_pattern
  // can tie it to the beginning or the end.
  if (std::regex_search(path.begin(), path.end(), rule)) return {};
  return fail(std::string("Scoped command argument at position 0 was found, but failed regex validation ") +
              shell_open_pattern);
}

}  // namespace quillora::shell::capabilities
