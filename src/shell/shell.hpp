#pragma once
// The desktop program: windows, page bridge and plugins on GTK 3 and WebKitGTK.
namespace quillora::shell {

// Runs the whole desktop start-up and the window loop; returns the process exit status.
int run_desktop(int argc, char** argv);

}  // namespace quillora::shell
