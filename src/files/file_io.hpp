#pragma once
// Plain blocking file reads with the system's error texts, and a streaming SHA-256 of a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillora::files {

// The error text of an errno value ("No such file or directory").
std::string error_text(int err);
// The text of a file system error code.
std::string error_text(const std::error_code& ec);

// The cause given when file content is not UTF-8.
inline constexpr std::string_view invalid_utf8_text = "stream did not contain valid UTF-8";

// The most a whole-file read takes into memory unless the caller gives its own limit.
inline constexpr size_t max_file_bytes = size_t{64} << 20;

// The whole content of a regular file (opened as open_regular does), at most `max_bytes`: a larger
// file, or one that keeps growing while it is read (such as a /proc file), fails with
// file_too_large_text. Other errors are the system's error text.
Result<std::string> read_bytes(const std::filesystem::path& p, size_t max_bytes = max_file_bytes);
// The whole content of a file as UTF-8 text; content that is not UTF-8 gives invalid_utf8_text.
Result<std::string> read_text(const std::filesystem::path& p, size_t max_bytes = max_file_bytes);
// "file is larger than the limit of N bytes"
std::string file_too_large_text(size_t max_bytes);

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens a file for reading only when it is a regular file. The open never blocks on a FIFO or a
// device, and the type is checked on the opened file itself, so a path swapped after an earlier
// check cannot slip through. Errors: the system's error text ("Is a directory" for a folder), or "not a regular file".
Result<Fd> open_regular(const std::filesystem::path& p);

// Reads at most `max` bytes with one read call.
Result<std::string> read_once(const Fd& fd, size_t max);
// Reads what remains of an open file into `out`; more than `max_bytes` fails with
// file_too_large_text.
Status read_all(const Fd& fd, std::string& out, size_t max_bytes);

struct FileDigest {
  std::string sha256_hex;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;       // bytes hashed
};
// SHA-256 of what remains to be read from an open file, read in fixed-size chunks (memory use does
// not grow with the file). Errors are the system's error text of the failed read.
Result<FileDigest> sha256_fd(const Fd& fd);
// open_regular then sha256_fd.
Result<FileDigest> sha256_file(const std::filesystem::path& p);

// The last component of a path as written ("a/b.txt" -> "b.txt", "a/b/" -> "b"); empty for "/", ""
// and a path ending in "..".
std::string file_name(std::string_view path);
// The extension of a file name: the text after its last dot; none when the name has no dot or its
// only dot is its first character (".gitignore"), and none for "..".
std::optional<std::string> extension(std::string_view name);

}  // namespace quillora::files
