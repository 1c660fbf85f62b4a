#pragma once
// Opening a path of the page inside a file scope, for reading or for metadata only. The name is
// checked first, then the object actually opened: the location the kernel gives for the
// descriptor is compared with the scope, so a link changed between the check of the name and the
// open cannot lead outside.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "files/file_io.hpp"
#include "runtime/result.hpp"
#include "shell/capabilities.hpp"

namespace quillora::shell::scoped_open {

// What the path is opened as.
enum class Open {
  Regular,    // a regular file, read-only; never blocks on a FIFO or device
  Directory,  // a folder, read-only, for listing
  Any,        // whatever the path names, links followed (metadata only)
  Link,       // the path itself, a final link not followed (metadata only)
};

struct Opened {
  files::Fd fd;
  std::filesystem::path location;  // where the opened object is, as the kernel names it
  struct stat st{};
};

// Opens the absolute path `p` as `how` and checks the opened object against `scope`. Errors:
// "forbidden path: <p>" for a path or an opened object outside the scope (a link asked for itself
// must lead inside the scope too); "<what failed> at path: <p> with error: <cause>" otherwise.
// `err` (when given) receives the errno of a failed open and 0 otherwise, so that callers can tell
// "absent" (ENOENT, also for a file removed once opened) from "refused" (0).
Result<Opened> open_checked(const capabilities::FileScope& scope, const std::filesystem::path& p, Open how,
                            int* err = nullptr);

// Whether the location of what `at` names in the open folder `dir` (links followed) is allowed;
// false when it cannot be opened. `st` (when given) receives the metadata of the object checked.
bool leads_inside(const capabilities::FileScope& scope, int dir, const char* at, struct stat* st = nullptr);

// The location of an open descriptor, as the kernel names it.
Result<std::filesystem::path> location_of(int fd);

// "forbidden path: <p>".
std::string forbidden(const std::filesystem::path& p);
// A system error's text and number: "No such file or directory (os error 2)".
std::string os_error(int err);

}  // namespace quillora::shell::scoped_open
