#include "app/setup_hooks.hpp"

namespace quillora::startup {

// The Help Desk documentation is registered here once the Help Desk exists in this build.
void run_help_desk_registration(AppContext&) {}

}  // namespace quillora::startup
