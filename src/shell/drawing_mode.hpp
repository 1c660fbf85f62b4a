// How the windows' web views draw. Composited drawing goes through OpenGL; where the machine has
// no graphics device that GL is a software one, and every frame of a page costs many times what
// drawing straight into the window costs (seconds for a long conversation under load). There the
// views draw without composition.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/environment_settings.hpp"

namespace quillora::shell {

// True when GL can only be software here: no render node in `dri_folder` (the kernel's
// "renderD<N>" devices), or software GL asked for by `libgl_always_software` (its value, empty when
// unset; "0" or "false" ask for nothing).
bool gl_is_software_only(const std::filesystem::path& dri_folder, std::string_view libgl_always_software);

// The same for this machine: /dev/dri and LIBGL_ALWAYS_SOFTWARE.
bool gl_is_software_only();

// Drawing straight into its windows, a process has no use for GL, yet the toolkit probes GL when
// it opens the display, and WebKit checks for its GPU buffer renderer when it makes its first
// view and in each web process: each loads the software GL and its compiler, a tenth of a second
// or more before a window shows. These settings of the environment leave both out.
inline constexpr EnvironmentSetting kStraightDrawingEnvironment[] = {
    {"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};

// Sets each of those settings that the environment does not have yet (a value the user set is
// kept), and loads no GL driver in this process (load_no_gl_driver_here); the names of the
// settings it set. Called while the process has a single thread.
std::vector<std::string> leave_out_gl_set_up();

// Drawing straight, a process with web views never draws with GL, yet WebKit sets up a GL display
// in it all the same when its first page loads: the software GL and its compiler, a tenth of a second
// on the window thread and about 10 MiB written. The GL dispatch library reads its list of drivers
// once, at its first call; this makes that call with the list empty, so this process keeps no
// driver for its life, and puts the environment back as it was: the processes started later (the
// web processes, which set up GL for their own drawing) load theirs as before. Nothing is done
// where the user names the drivers, or where the dispatch library is not loaded. True when done.
// Called while the process has a single thread, before anything here has used GL.
bool load_no_gl_driver_here();

}  // namespace quillora::shell
