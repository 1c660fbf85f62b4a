/*
 * Decides whether GL would be drawn in software on this machine, and keeps GL drivers out of the
 * process when it draws without them. The check trusts the environment variable first and the
 * device folder second. leave_out_gl_set_up changes the environment and then has the dispatch
 * library, if loaded, read an empty driver list.
 */
#include "shell/drawing_mode.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

namespace quillora::shell {

bool gl_is_software_only(const std::filesystem::path& dri_folder, std::string_view libgl_always_software) {
  if (!libgl_always_software.empty() && libgl_always_software != "0" && libgl_always_software != "false") return true;
  std::error_code ec;
  // A folder that is missing or cannot be read sets `ec`, which ends the loop: no render node seen
  // means software.
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

bool gl_is_software_only() {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  return gl_is_software_only("/dev/dri", software ? software : "");
}

std::vector<std::string> leave_out_gl_set_up() {
  auto set = set_missing(kStraightDrawingEnvironment);
  load_no_gl_driver_here();
  return set;
}

bool load_no_gl_driver_here() {
  constexpr const char* kDriverList = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (std::getenv(kDriverList)) return false;
  // RTLD_NOLOAD only yields a handle when the library is already loaded; the dlclose below gives
  // back that one reference.
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!egl) return false;
  using QueryString = const char* (*)(void* display, int name);
  auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
  if (query) {
    constexpr int kExtensions = 0x3055;  // EGL_EXTENSIONS, asked of no display: the client's own
    ::setenv(kDriverList, "/dev/null", 1);
    (void)query(nullptr, kExtensions);
    ::unsetenv(kDriverList);
  }
  ::dlclose(egl);
  return query != nullptr;
}

}  // namespace quillora::shell
