// Where the windows draw without composition: only where GL can be nothing but software.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/drawing_mode.hpp"
#include "support/temp_home.hpp"

using quillora::shell::gl_is_software_only;
using quillora::shell::load_no_gl_driver_here;

TEST(DrawingMode, CompositionIsLeftOutOnlyWhereGlIsSoftware) {
  quillora::testing::TempHome home;
  auto dri = home.root() / "dri";
  struct Case {
    const char* what;
    std::vector<std::string> devices;  // in the folder; none at all when it holds "-"
    std::string software;              // LIBGL_ALWAYS_SOFTWARE
    bool software_only;
  } cases[] = {
      {"no device folder", {"-"}, "", true},
      {"an empty device folder", {}, "", true},
      {"a display device without a render node", {"card0"}, "", true},
      {"a render node", {"card0", "renderD128"}, "", false},
      {"a render node alone", {"renderD129"}, "", false},
      {"a render node, software GL asked for", {"renderD128"}, "1", true},
      {"software GL asked for with true", {"renderD128"}, "true", true},
      {"software GL turned off with 0", {"renderD128"}, "0", false},
      {"software GL turned off with false", {"renderD128"}, "false", false},
      {"no device, software GL turned off", {}, "0", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dri);
    if (c.devices.empty() || c.devices[0] != "-") {
      std::filesystem::create_directories(dri);
      for (const auto& d : c.devices) std::ofstream(dri / d) << "";
    }
    EXPECT_EQ(gl_is_software_only(dri, c.software), c.software_only) << c.what;
  }
}

namespace {

// Whether this process has mapped a GL driver of the dispatch library (its EGL vendor libraries
// are "libEGL_<vendor>.so").
bool driver_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libEGL_") != std::string::npos) return true;
  return false;
}

// Loads the dispatch library as the desktop program has it, and asks it for the default display,
// which loads the drivers it lists. Ends the process: 0 when no driver was mapped, 2 when one was.
[[noreturn]] void open_display_after(bool left_out) {
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW);
  if (!egl) std::_Exit(3);
  if (left_out) {
    if (!load_no_gl_driver_here()) std::_Exit(4);
    if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES")) std::_Exit(5);  // the environment is as before
  }
  using GetDisplay = void* (*)(void*);
  auto get_display = reinterpret_cast<GetDisplay>(::dlsym(egl, "eglGetDisplay"));
  if (!get_display) std::_Exit(3);
  (void)get_display(nullptr);
  std::_Exit(driver_mapped() ? 2 : 0);
}

}  // namespace

// Each case runs in a process made afresh for it: the dispatch library keeps its list of drivers
// for the life of the process.
TEST(DrawingMode, TheDesktopProcessLoadsNoGlDriverAndLeavesTheEnvironmentAsItWas) {
  if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    ::dlclose(egl);
    GTEST_SKIP() << "the test program has the GL dispatch library loaded already";
  }
  if (!std::filesystem::exists("/usr/share/glvnd/egl_vendor.d")) GTEST_SKIP() << "no GL driver is installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_display_after(true), ::testing::ExitedWithCode(0), "") << "left out: no driver is mapped";
  EXPECT_EXIT(open_display_after(false), ::testing::ExitedWithCode(2), "") << "not left out: the driver is mapped";
}

TEST(DrawingMode, DriversNamedByTheUserAreLeftAsTheyAre) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/usr/share/glvnd/egl_vendor.d/50_mesa.json", 1);
        if (!::dlopen("libEGL.so.1", RTLD_NOW)) std::_Exit(3);
        bool done = load_no_gl_driver_here();
        const char* list = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
        std::_Exit(!done && list && std::string(list) == "/usr/share/glvnd/egl_vendor.d/50_mesa.json" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
