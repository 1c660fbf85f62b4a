/*
 * Answers the window shell's questions from one application context, built on first use and kept
 * for the rest of the run, and hands path checks to the shared file scope. Calling
 * build_configuration first puts the cost and any fatal failure of the build at a chosen moment;
 * otherwise the first getter that needs the context pays for it.
 */
#include "shell/gtk/core_glue.hpp"


#include "shell/app_configuration.hpp"
#include "shell/assets.hpp"
#include "shell/capabilities.hpp"
#include "files/page_access.hpp"
#include "runtime/settings.hpp"

namespace quillora::shell::glue {

namespace {
std::optional<ApplicationContext>& context_slot() {
  static std::optional<ApplicationContext> ctx;
  return ctx;
}
const ApplicationContext& context() {
  auto& slot = context_slot();
  // Only an empty slot triggers the build, so references returned earlier stay valid.
  if (!slot) slot = generate_context_or_exit();
  return *slot;
}
}  // namespace

void build_configuration() { (void)context(); }

std::vector<WindowConfig> windows() {
  std::vector<WindowConfig> out;
  // Entries with `create` unset are skipped and order is kept: true, false, true yields the first
  // and third.
  for (const auto& w : context().config.app.windows)
    if (w.create) out.push_back(w);
  return out;
}

std::vector<uint8_t> window_icon_rgba() { return context().default_window_icon.rgba; }

std::optional<Served> serve(std::string_view path_with_query) {
  auto a = assets::resolve_request(path_with_query);
  if (!a) return std::nullopt;
  // The avatar address is fetched per request, and the policy must be filled in before the bytes
  // are copied out.
  assets::fill_page_policy(*a, settings::avatar_url());
  return Served{std::string(a->bytes.begin(), a->bytes.end()), a->mime_type};
}

Status check_path(const std::filesystem::path& p) { return capabilities::file_scope().check_path(p); }
void allow_path(const std::filesystem::path& p) { capabilities::file_scope().allow_path(p); }
void apply_file_scope_to_page_reads() {
  // The rule captures nothing and asks for the file scope at each check.
  files::set_page_read_rule(
      [](const std::filesystem::path& location) { return capabilities::file_scope().is_allowed_location(location); });
}
Status check_shell_open(std::string_view path) { return capabilities::check_shell_open(path); }
std::string product_name() { return context().config.identity.product_name; }
std::string version() { return context().config.identity.version; }
std::string update_endpoint() { return updater_endpoint(); }
std::string update_public_key() { return updater_public_key(); }


}  // namespace quillora::shell::glue
