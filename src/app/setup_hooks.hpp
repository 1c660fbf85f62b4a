#pragma once
#include "context/app_context.hpp"

namespace quillora::startup {
// Registers the Help Desk knowledge file (a failure is only logged).
void run_help_desk_registration(AppContext& app);
}
