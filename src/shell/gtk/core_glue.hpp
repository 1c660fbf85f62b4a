#pragma once
// What the window shell takes from the built-in configuration: window definitions, the window icon,
// the embedded pages and the file scope.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "shell/app_configuration.hpp"

namespace quillora::shell::glue {

// Runs the configuration build (on its 8 MiB thread); ends the process when it fails.
void build_configuration();
// The configured windows the shell creates at start, in order.
std::vector<WindowConfig> windows();
// 32 x 32 RGBA rows from the top.
std::vector<uint8_t> window_icon_rgba();

struct Served {
  std::string bytes;
  std::string mime_type;
};
// The embedded file for a request path (query allowed); nothing when even the main page is missing.
std::optional<Served> serve(std::string_view path_with_query);

Status check_path(const std::filesystem::path& p);
void allow_path(const std::filesystem::path& p);
// Makes every file read for the page (what a message takes along to the model, as well as the
// page's own file reads) follow the file scope.
void apply_file_scope_to_page_reads();
Status check_shell_open(std::string_view path);

std::string product_name();
std::string version();
std::string update_endpoint();
std::string update_public_key();

}  // namespace quillora::shell::glue
