#include "shell/drawing_mode.hpp"

#include <cstdlib>
#include <system_error>

namespace quillora::shell {

bool gl_is_software_only(const std::filesystem::path& dri_folder, std::string_view libgl_always_software) {
  if (!libgl_always_software.empty() && libgl_always_software != "0" && libgl_always_software != "false") return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

bool gl_is_software_only() {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  return gl_is_software_only("/dev/dri", software ? software : "");
}

std::vector<std::string> leave_out_gl_set_up() {
  std::vector<std::string> set;
  for (const auto& [name, value] : kStraightDrawingEnvironment)
    if (!std::getenv(name)) {
      ::setenv(name, value, 1);
      set.emplace_back(name);
    }
  return set;
}

}  // namespace quillora::shell
