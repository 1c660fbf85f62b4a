#include "shell/gtk/core_glue.hpp"

#include "build_settings.hpp"
#include "runtime/settings.hpp"

#ifdef QT_HAVE_SHELL_CORE
#include "shell/app_configuration.hpp"
#include "shell/assets.hpp"
#include "shell/capabilities.hpp"
#endif

namespace quillora::shell::glue {

#ifdef QT_HAVE_SHELL_CORE

namespace {
std::optional<ApplicationContext>& context_slot() {
  static std::optional<ApplicationContext> ctx;
  return ctx;
}
const ApplicationContext& context() {
  auto& slot = context_slot();
  if (!slot) slot = generate_context_or_exit();
  return *slot;
}
}  // namespace

void build_configuration() { (void)context(); }

std::vector<WindowSpec> windows() {
  std::vector<WindowSpec> out;
  for (const auto& w : context().config.app.windows) {
    if (!w.create) continue;
    WindowSpec s;
    s.label = w.label;
    s.url = w.url;
    s.title = w.title;
    s.width = w.width;
    s.height = w.height;
    s.min_width = w.min_width;
    s.min_height = w.min_height;
    s.visible = w.visible;
    s.center = w.center;
    s.resizable = w.resizable;
    s.decorations = w.decorations;
    s.drag_drop_enabled = w.drag_drop_enabled;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<uint8_t> window_icon_rgba() { return context().default_window_icon.rgba; }

std::optional<Served> serve(std::string_view path_with_query) {
  auto a = assets::resolve_request(path_with_query);
  if (!a) return std::nullopt;
  return Served{std::string(a->bytes.begin(), a->bytes.end()), a->mime_type};
}

Status check_plugin_command(std::string_view window_label, std::string_view key) {
  return capabilities::check_plugin_command(window_label, key);
}
std::optional<Json> app_info(std::string_view key) { return app_info_command(key); }
Status check_path(const std::filesystem::path& p) { return capabilities::file_scope().check_path(p); }
void allow_path(const std::filesystem::path& p) { capabilities::file_scope().allow_path(p); }
Status check_shell_open(std::string_view path) { return capabilities::check_shell_open(path); }
std::string product_name() { return context().config.identity.product_name; }
std::string version() { return context().config.identity.version; }
std::string update_endpoint() { return updater_endpoint(); }
std::string update_public_key() { return updater_public_key(); }

#else

// Without the configuration library the shell still opens both windows with plain pages.
void build_configuration() {}

std::vector<WindowSpec> windows() {
  WindowSpec main{"main", "index.html", "Quillora Tallisen", 1200, 800, 800.0, 600.0, false, false, true, true, true};
  WindowSpec splash{"splashscreen", "splashscreen.html", "Quillora Tallisen", 1200, 800, std::nullopt, std::nullopt,
                    true, true, false, true, true};
  return {main, splash};
}

std::vector<uint8_t> window_icon_rgba() {
  std::vector<uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      bool corner = (x < 2 || x > 29) && (y < 2 || y > 29);
      if (corner) continue;
      uint8_t* p = &px[(y * 32 + x) * 4];
      p[0] = 0x69, p[1] = 0x61, p[2] = 0xeb, p[3] = 0xff;
    }
  return px;
}

std::optional<Served> serve(std::string_view path_with_query) {
  std::string_view path = path_with_query.substr(0, path_with_query.find_first_of("?#"));
  if (path == "/splashscreen.html" || path == "/splashscreen")
    return Served{"<!doctype html><html><head><meta charset=\"UTF-8\"><title>Loading Quillora Tallisen</title>"
                  "</head><body style=\"margin:0;background:#EDEDED\"></body></html>",
                  "text/html"};
  return Served{"<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Quillora Tallisen</title>"
                "</head><body><div id=\"root\"></div></body></html>",
                "text/html"};
}

Status check_plugin_command(std::string_view, std::string_view key) {
  if (!key.starts_with("plugin:")) return {};
  return fail("Command " + std::string(key) + " not allowed by ACL");
}
std::optional<Json> app_info(std::string_view) { return std::nullopt; }
Status check_path(const std::filesystem::path& p) { return fail("forbidden path: " + p.string()); }
void allow_path(const std::filesystem::path&) {}
Status check_shell_open(std::string_view) { return fail("shell open is not available in this build"); }
std::string product_name() { return "Quillora Tallisen"; }
std::string version() { return build::app_version; }
std::string update_endpoint() { return settings::update_url() + "/mac/latest.json"; }
std::string update_public_key() { return {}; }

#endif

}  // namespace quillora::shell::glue
