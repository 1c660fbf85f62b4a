#pragma once
// Plugin families that need the desktop: dialogs, the updater, process restart.
#include <functional>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace quillora::shell::gtk {

class Desktop;

void handle_dialog_call(Desktop& d, commands::Call& call, std::string_view cmd);
void handle_updater_call(commands::Call& call, std::string_view cmd);

// What a restart does (set by the desktop start-up): give up the single-instance channel, start
// the program again, end this process.
void set_restart_handler(std::function<void()> h);
void request_restart();

}  // namespace quillora::shell::gtk
