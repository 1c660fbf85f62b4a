// The process entry: the desktop program, or with --headless the JSON-lines bridge.
#include <cstring>
#include <iostream>
#include <string_view>

#include "app/headless.hpp"

#ifdef QT_HAVE_SHELL
#include "shell/shell.hpp"
#endif

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;
  if (headless) {
    int code = quillora::headless::run_bridge(std::cin, std::cout);
    std::cout.flush();
    std::_Exit(code);  // running tasks are dropped, as when the window loop ends
  }
#ifdef QT_HAVE_SHELL
  return quillora::shell::run_desktop(argc, argv);
#else
  std::cerr << "This build has no window shell; run with --headless." << std::endl;
  return 1;
#endif
}
