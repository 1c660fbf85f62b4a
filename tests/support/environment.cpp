#include "support/environment.hpp"

#include <dlfcn.h>

namespace quillora::testing {

void load_network_library_first() {
  // The library the core loads at its first request, by the same name; kept for the process's life.
  static void* const library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  (void)library;
}

}  // namespace quillora::testing
