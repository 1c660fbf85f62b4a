#pragma once
// Plugin calls that reach the program without a window (the headless bridge): every call passes
// the grant check first, as it would in a window.
#include "app/headless.hpp"
#include "commands/dispatcher.hpp"

namespace quillora::shell {

// Runs a granted plugin call; returns false when it has no implementation for the key.
using PluginRunner = std::function<bool(commands::Call&)>;

// A handler for headless::run_bridge: non-plugin keys are left to the bridge (unknown command);
// a refused key answers "Command <key> not allowed by ACL"; a granted one goes to `runner`, then
// to the app-information answers, and otherwise answers that the plugin needs a window.
headless::PluginHandler make_headless_plugin_handler(PluginRunner runner = {});

// The error of a granted plugin call that cannot run without a window.
std::string no_window_error(std::string_view command_key);

}  // namespace quillora::shell
