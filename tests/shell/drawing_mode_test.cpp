// Where the windows draw without composition: only where GL can be nothing but software.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/drawing_mode.hpp"
#include "support/temp_home.hpp"

using quillora::shell::gl_is_software_only;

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
