#pragma once
#include "context/app_context.hpp"

namespace quillora::commands {
// Closes "splashscreen" and shows and focuses "main"; a missing window is not an error.
Status close_splashscreen(AppContext& app);
// {"node_installed":…,"node_version":…} for the Node.js runtime that is actually found.
Json prerequisites_status();
}  // namespace quillora::commands
