/*
 * Aborts the process when StateRegistry::manage meets a type it already holds.
 */
#include "context/app_context.hpp"

#include <cstdio>
#include <cstdlib>

namespace quillora {

void StateRegistry::fatal_duplicate(const char* type) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type);
  std::abort();
}

}  // namespace quillora
