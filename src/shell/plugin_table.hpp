#pragma once
// Every plugin command of the program, in one table: those that run the same with or without a
// window (app information, events, file access, shell open) with their handlers, and those that
// need a window (window and web-view queries, dialogs, process restart, the updater) declared
// without; the window shell gives these their handlers.
#include "shell/plugin_router.hpp"

namespace quillora::shell {

PluginTable plugin_table();

}  // namespace quillora::shell
