#pragma once
// Where the program keeps its files on Linux (XDG folders in place of the Windows ones).
#include <filesystem>
#include "runtime/result.hpp"

namespace quillora::paths {

inline constexpr const char* app_identifier = "com.quillora.tallisen";

// The user's home folder: $HOME, else the passwd entry.
Result<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when set and absolute, else <home>/.local/share.
Result<std::filesystem::path> data_home();
// The application data folder (<data home>/com.quillora.tallisen). Not created here.
Result<std::filesystem::path> app_data_dir();
// Creates the application data folder (and parents) and makes it 0700.
Result<std::filesystem::path> ensure_app_data_dir();
// Configuration, cache and log folders for the file scope.
Result<std::filesystem::path> config_dir();
Result<std::filesystem::path> cache_dir();
Result<std::filesystem::path> log_dir();
// The "roaming" folder that holds the npm folders: <data home>/Quillora Tallisen.
Result<std::filesystem::path> roaming_app_dir();

// Creates `dir` and its missing parents, each new folder with mode 0700 set explicitly (the umask
// neither widens nor narrows it), and tightens `dir` itself to 0700. Fails when a part of the path
// exists but is not a folder.
Status ensure_private_dir(const std::filesystem::path& dir);

// Creates a file that only its owner may read and write (0600), or tightens an existing one.
Status restrict_file(const std::filesystem::path& p);

}  // namespace quillora::paths
