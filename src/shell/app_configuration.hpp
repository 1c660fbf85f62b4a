#pragma once
// The built-in application configuration: identity, package information, the two windows,
// security settings, bundle icons, the default window icon and the plugin settings. Nothing of it
// is read from a file or changes while the program runs.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "shell/capabilities.hpp"

namespace quillora::shell {

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build part
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct Identity {
  std::string product_name;                       // "Quillora Tallisen"
  std::string version;                            // "0.7.0"
  std::string identifier;                         // "com.quillora.tallisen"
  std::optional<std::string> main_binary_name;    // not set
  std::optional<std::string> schema;              // not set
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;  // the package name "quillora-tallisen"
};

struct BuildSettings {
  std::string dev_url;       // "http://localhost:1420/"
  std::string frontend_dist; // "../dist"
};

// One window as the shell creates it. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;            // a page of the embedded front end
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool create = true;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool maximized = false;
  bool fullscreen = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  bool use_https_scheme = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;               // none: no Content-Security-Policy header
  std::optional<std::string> dev_csp;           // none
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope; // empty
  bool isolation = false;
  std::vector<std::string> capabilities;         // empty: the grant list comes from the capability
  std::vector<std::pair<std::string, std::string>> headers;  // none
};

struct AppSettings {
  std::vector<WindowConfig> windows;   // "main", then "splashscreen"
  bool global_script_interface = true;
  SecuritySettings security;
  bool tray_icon = false;
  bool private_api = false;
};

struct Configuration {
  Identity identity;
  BuildSettings build;
  AppSettings app;
  std::vector<std::string> bundle_icons;
  Json plugins = Json::object();   // plugin name -> settings ("updater", "deep-link")
};

// A 32 x 32 RGBA image, rows from the top.
struct Icon {
  uint32_t width = 32, height = 32;
  std::vector<uint8_t> rgba;   // 4096 bytes
};

struct ApplicationContext {
  Configuration config;
  PackageInfo package;
  Icon default_window_icon;
  const capabilities::GrantList* grants = nullptr;
  // The global script interfaces the shell injects into every page, in order: the shell's own,
  // then deep-link, dialogs, file system, opener, process, shell and updater.
  std::vector<std::string> global_script_interfaces;
  const WindowConfig* window(std::string_view label) const;
};

// The update manifest path, fixed for every platform.
inline constexpr const char* update_manifest_path = "/mac/latest.json";
inline constexpr const char* deep_link_scheme = "quillora";

// The configuration, package information and icon as data.
Configuration application_configuration();
PackageInfo package_info();
Icon default_window_icon();
// The update endpoint: the update service address + "/mac/latest.json".
std::string updater_endpoint();
// The update signature public key (base64 of a minisign public key file, 152 characters).
std::string updater_public_key();

// Builds the complete context; fails when the development address or the version do not parse.
Result<ApplicationContext> build_application_context();

// How the start-up of the context ended when it did not give a context.
struct ContextFailure {
  std::string message;  // the line for standard error
  int exit_code = 101;
};
inline constexpr size_t context_thread_stack_size = 8 * 1024 * 1024;
inline constexpr const char* context_thread_name = "create-context";
// Runs `builder` once on a new thread with an 8 MiB stack and waits for it. Failures: the thread
// cannot be created ("unable to create thread with 8MiB stack"), or the builder fails (the context
// panicked during creation); both end the process with exit code 101.
std::expected<ApplicationContext, ContextFailure> generate_context_on_thread(
    const std::function<Result<ApplicationContext>()>& builder = build_application_context);
// As above; on failure writes the line to standard error and ends the process.
ApplicationContext generate_context_or_exit();

// Answers of the app-information plugin commands that need no window ("plugin:app|version",
// "plugin:app|name", "plugin:app|identifier", "plugin:app|bundle_type", "plugin:app|shell_version");
// nothing for any other key.
std::optional<Json> app_info_command(std::string_view command_key);

}  // namespace quillora::shell
