#include "support/environment.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "runtime/http_client.hpp"

namespace quillora::testing {

namespace {
void load_network_library_first() {
  // Kept for the process's life, as the core keeps it.
  static void* const library = ::dlopen(http::kNetworkLibrary, RTLD_NOW | RTLD_LOCAL);
  (void)library;
}
}  // namespace

void set_env(const char* name, const std::string& value) {
  load_network_library_first();
  ::setenv(name, value.c_str(), 1);
}

void unset_env(const char* name) {
  load_network_library_first();
  ::unsetenv(name);
}

}  // namespace quillora::testing
