#pragma once
// Opens a file or URL with its default program: xdg-open (or the program named by QUILLORA_OPENER)
// with the path or URL as its one argument, never through a shell.
#include <string>

#include "runtime/result.hpp"

namespace quillora::opener {

Status open_with_default(const std::string& path_or_url);

}  // namespace quillora::opener
