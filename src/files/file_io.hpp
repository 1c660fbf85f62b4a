#pragma once
// Plain blocking file reads with the system's error texts, and a streaming SHA-256 of a file.
#include <sys/stat.h>

#include <chrono>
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

// The longest a whole-file read or a digest may take. A file that keeps delivering content for
// longer (a stalled network share, a user-space file system that never ends) fails with
// read_too_slow_text and the reader gives up.
inline constexpr std::chrono::seconds max_read_time{60};
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline read_deadline() { return std::chrono::steady_clock::now() + max_read_time; }

// The whole content of a regular file (opened as open_regular does), at most `max_bytes`: a larger
// file, or one that keeps growing while it is read, fails with file_too_large_text; one still not
// read to its end at `deadline` fails with read_too_slow_text. Other errors are the system's error
// text.
Result<std::string> read_bytes(const std::filesystem::path& p, size_t max_bytes = max_file_bytes,
                               Deadline deadline = read_deadline());
// The whole content of a file as UTF-8 text; content that is not UTF-8 gives invalid_utf8_text.
Result<std::string> read_text(const std::filesystem::path& p, size_t max_bytes = max_file_bytes,
                              Deadline deadline = read_deadline());
// "file is larger than the limit of N bytes"
std::string file_too_large_text(size_t max_bytes);
// "reading the file took longer than the limit of N seconds"
std::string read_too_slow_text();

// True for a file of a kernel's pseudo file system (/proc, /sys, debugfs, cgroups and the like):
// such files pass for regular files but report a size they do not have (0 or 4096 whatever they
// hold, and some never end, such as /proc/self/pagemap), so every reader treats them as files that
// are not regular. `fd` is an open descriptor of the file; the path form follows links and is
// false when nothing can be examined at the path.
bool is_pseudo_file(int fd);
bool is_pseudo_file(const std::filesystem::path& p);
// A regular file whose size can be trusted: S_ISREG and not a pseudo file.
bool is_regular(int fd, const struct stat& st);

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

// Opens a file for reading only when it is a regular file (is_regular). The open never blocks on a
// FIFO or a device, and the type is checked on the opened file itself, so a path swapped after an
// earlier check cannot slip through. Errors: the system's error text ("Is a directory" for a
// folder), or "not a regular file".
Result<Fd> open_regular(const std::filesystem::path& p);

// Reads at most `max` bytes with one read call.
Result<std::string> read_once(const Fd& fd, size_t max);
// Reads what remains of an open file into `out`; more than `max_bytes` fails with
// file_too_large_text, not reaching the end by `deadline` with read_too_slow_text.
Status read_all(const Fd& fd, std::string& out, size_t max_bytes, Deadline deadline = read_deadline());

struct FileDigest {
  std::string sha256_hex;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;       // bytes hashed
};
// SHA-256 of what remains to be read from an open file, read in fixed-size chunks (memory use does
// not grow with the file). Errors are the system's error text of the failed read, or
// read_too_slow_text when the end is not reached by `deadline`.
Result<FileDigest> sha256_fd(const Fd& fd, Deadline deadline = read_deadline());
// open_regular then sha256_fd.
Result<FileDigest> sha256_file(const std::filesystem::path& p, Deadline deadline = read_deadline());

// The last component of a path as written ("a/b.txt" -> "b.txt", "a/b/" -> "b"); empty for "/", ""
// and a path ending in "..".
std::string file_name(std::string_view path);
// The extension of a file name: the text after its last dot; none when the name has no dot or its
// only dot is its first character (".gitignore"), and none for "..".
std::optional<std::string> extension(std::string_view name);

}  // namespace quillora::files
