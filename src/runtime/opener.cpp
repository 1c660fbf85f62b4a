#include "runtime/opener.hpp"

#include <cstdlib>

#include "runtime/process.hpp"

namespace quillora::opener {

Status open_with_default(const std::string& target) {
  const char* custom = std::getenv("QUILLORA_OPENER");
  std::string program = custom && *custom ? custom : "xdg-open";
  return process::spawn_detached({program, target});
}

}  // namespace quillora::opener
