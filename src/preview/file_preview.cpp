#include "preview/file_preview.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "files/file_io.hpp"
#include "runtime/opener.hpp"

namespace fs = std::filesystem;

namespace quillora::preview {

Result<std::string> read_file_content(const std::string& file_path) {
  struct stat st{};
  if (file_path.empty() || ::stat(file_path.c_str(), &st) != 0) return fail("File not found: " + file_path);
  if (!S_ISREG(st.st_mode) || files::is_pseudo_file(file_path)) return fail("Path is not a file: " + file_path);
  auto text = files::read_text(file_path);
  if (!text) return fail("Failed to read file: " + text.error());
  return text;
}

Status open_file_external(const std::string& file_path) {
  struct stat st{};
  if (file_path.empty() || ::stat(file_path.c_str(), &st) != 0) return fail("File not found: " + file_path);
  // The handler gets the absolute path: a relative name such as "-x.txt" could otherwise be taken
  // for an option of the handler.
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(file_path), ec);
  if (ec) return fail("Failed to open file: " + files::error_text(ec));
  auto started = opener::open_with_default(abs.native());
  if (!started) return fail("Failed to open file: " + started.error());
  return {};
}

}  // namespace quillora::preview
