/*
 * Checks during set-up that the Help Desk documentation is registered and logs the outcome; a
 * failure ends as a warning, so start-up goes on without it.
 */
#include "app/setup_hooks.hpp"

#include "help_desk/help_desk.hpp"
#include "logging/log.hpp"

namespace quillora::startup {

void run_help_desk_registration(AppContext&) {
  constexpr const char* kTarget = "quillora_tallisen";
  LOG_INFO(kTarget, "📚 Checking Help Desk documentation registration");
  if (auto r = help_desk::ensure_help_desk_docs_registered(); !r)
    LOG_WARN(kTarget, "⚠️ Failed to ensure Help Desk docs registered: {}", r.error());
  else
    LOG_INFO(kTarget, "✅ Help Desk documentation verified");
}

}  // namespace quillora::startup
