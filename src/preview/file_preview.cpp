#include "preview/file_preview.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "files/file_io.hpp"
#include "files/page_access.hpp"
#include "runtime/json.hpp"
#include "runtime/opener.hpp"

namespace fs = std::filesystem;

namespace quillora::preview {

Result<std::string> read_file_content(const std::string& file_path) {
  struct stat st{};
  if (file_path.empty() || ::stat(file_path.c_str(), &st) != 0) return fail("File not found: " + file_path);
  if (!S_ISREG(st.st_mode) || files::is_pseudo_file(file_path)) return fail("Path is not a file: " + file_path);
  // Only a file the page may have read, as everything read for the page.
  auto fd = files::open_for_page(file_path);
  if (!fd) return fail("Failed to read file: " + fd.error());
  std::string text;
  if (auto read = files::read_all(*fd, text, files::max_file_bytes); !read) return fail("Failed to read file: " + read.error());
  if (!is_valid_utf8(text)) return fail("Failed to read file: " + std::string(files::invalid_utf8_text));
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
