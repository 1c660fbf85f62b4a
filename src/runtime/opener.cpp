/*
 * Hands the target to one external program as a single argument; the two entry points differ in
 * how long its exit is watched and how a failure is worded.
 */
#include "runtime/opener.hpp"

#include <cstdlib>

#include "runtime/process.hpp"

namespace quillora::opener {

namespace {
std::string opener_program() {
  const char* custom = std::getenv("QUILLORA_OPENER");
  // An empty variable counts as unset.
  return custom && *custom ? custom : "xdg-open";
}
}  // namespace

Status open_with_default(const std::string& target) { return process::spawn_detached({opener_program(), target}); }

Status open_and_confirm(const std::string& target, std::chrono::milliseconds settle) {
  std::string program = opener_program();
  auto r = process::spawn_and_await({program, target}, settle);
  if (!r) return fail(program + ": " + r.error());
  return {};
}

}  // namespace quillora::opener
