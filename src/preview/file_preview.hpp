#pragma once
// Looking at a local file given by its path: its text for an in-page preview, or its default program.
#include <string>

#include "runtime/result.hpp"

namespace quillora::preview {

// The whole file as UTF-8 text, exactly as stored (a leading byte-order mark stays); only a file
// the page may have read (files/page_access.hpp).
Result<std::string> read_file_content(const std::string& file_path);
// Starts the default program for the file with its absolute path as the one argument; does not wait.
Status open_file_external(const std::string& file_path);

}  // namespace quillora::preview
