// How the windows' web views draw. Composited drawing goes through OpenGL; where the machine has
// no graphics device that GL is a software one, and every frame of a page costs many times what
// drawing straight into the window costs (seconds for a long conversation under load). There the
// views draw without composition.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillora::shell {

// True when GL can only be software here: no render node in `dri_folder` (the kernel's
// "renderD<N>" devices), or software GL asked for by `libgl_always_software` (its value, empty when
// unset; "0" or "false" ask for nothing).
bool gl_is_software_only(const std::filesystem::path& dri_folder, std::string_view libgl_always_software);

// The same for this machine: /dev/dri and LIBGL_ALWAYS_SOFTWARE.
bool gl_is_software_only();

}  // namespace quillora::shell
