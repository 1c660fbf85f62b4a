#pragma once
// Plugin calls that run the same with or without a window: file access, shell open, events.
#include "commands/dispatcher.hpp"

namespace quillora::shell {

// Runs a plugin call that has already passed the grant check and returns true; false for a key
// that needs a window (or is unknown), leaving the call unanswered.
bool run_windowless_plugin(commands::Call& call);

}  // namespace quillora::shell
