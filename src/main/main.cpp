// The process entry: the desktop program, or with --headless the JSON-lines bridge.
#include <cstring>
#include <iostream>
#include <string_view>

#include "app/headless.hpp"
#include "app/startup.hpp"
#include "db/database.hpp"

#ifdef QT_HAVE_SHELL
#include "shell/shell.hpp"
#endif
#ifdef QT_HAVE_SHELL_CORE
#include "shell/app_configuration.hpp"
#include "shell/plugin_bridge.hpp"
#include "shell/windowless_plugins.hpp"
#endif

int main(int argc, char** argv) {
  quillora::startup::ignore_broken_pipes();
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;
  if (headless) {
#ifdef QT_HAVE_SHELL_CORE
    // The application context is built exactly once, on its own thread with an 8 MiB stack; a
    // failure ends the process with exit status 101. (The desktop program builds it during its own
    // start-up, after the managed states.)
    [[maybe_unused]] const quillora::shell::ApplicationContext context = quillora::shell::generate_context_or_exit();
    // Plugin calls pass the same grant check as in a window.
    int code = quillora::headless::run_bridge(std::cin, std::cout, quillora::shell::make_headless_plugin_handler(quillora::shell::run_windowless_plugin));
#else
    int code = quillora::headless::run_bridge(std::cin, std::cout);
#endif
    std::cout.flush();
    // The last connection to close writes the log into the database file, so the file is whole
    // by itself.
    quillora::db::close_idle_connections();
    std::_Exit(code);  // running tasks are dropped, as when the window loop ends
  }
#ifdef QT_HAVE_SHELL
  return quillora::shell::run_desktop(argc, argv);
#else
  std::cerr << "This build has no window shell; run with --headless." << std::endl;
  return 1;
#endif
}
