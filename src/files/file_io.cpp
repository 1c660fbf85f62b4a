/*
 * Reads and hashes files with blocking system calls, and takes names and extensions from path
 * text. Readers that are given a path go through open_regular, which checks the opened descriptor
 * before any content is read. read_all and sha256_fd then loop over read_some until it returns 0
 * and compare the clock with the deadline after each chunk; read_all also enforces a size limit.
 */
#include "files/file_io.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/json.hpp"

namespace quillora::files {

std::string error_text(int err) { return std::strerror(err); }
std::string error_text(const std::error_code& ec) { return error_text(ec.value()); }

// The descriptor held so far is closed first, or it would leak. The self test keeps an assignment
// to itself from closing the file it should keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Reads up to n bytes, retrying on interruption.
ssize_t read_some(int fd, char* buf, size_t n) {
  // Fewer than n bytes is a normal result and 0 means the end of the file. After a failure errno
  // is still set, and callers read it at once.
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}
}  // namespace

std::string file_too_large_text(size_t max_bytes) {
  return "file is larger than the limit of " + std::to_string(max_bytes) + " bytes";
}

std::string read_too_slow_text() {
  return "reading the file took longer than the limit of " + std::to_string(max_read_time.count()) + " seconds";
}

namespace {
// Not named by every version of <linux/magic.h>.
constexpr unsigned long kConfigFsMagic = 0x62656570;
constexpr unsigned long kFuseCtlMagic = 0x65735543;

// File systems whose files are made up by the kernel when read: their sizes say nothing of their
// content.
bool is_pseudo_file_system(const struct statfs& sfs) {
  // The type of f_type differs between architectures, so it is cast before the comparison.
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case kConfigFsMagic:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case kFuseCtlMagic:
    case BINFMTFS_MAGIC:
      return true;
    default:
      return false;
  }
}
}  // namespace

// When the file system cannot be examined the answer is false, and is_regular then rests on
// S_ISREG alone.
bool is_pseudo_file(int fd) {
  struct statfs sfs{};
  return ::fstatfs(fd, &sfs) == 0 && is_pseudo_file_system(sfs);
}

bool is_pseudo_file(const std::filesystem::path& p) {
  struct statfs sfs{};
  return ::statfs(p.c_str(), &sfs) == 0 && is_pseudo_file_system(sfs);
}

bool is_regular(int fd, const struct stat& st) { return S_ISREG(st.st_mode) && !is_pseudo_file(fd); }

// Appends to `out`, and `max_bytes` counts only what this call reads. After a failure `out` keeps
// the chunks read so far; read_bytes discards them.
Status read_all(const Fd& fd, std::string& out, size_t max_bytes, Deadline deadline) {
  struct stat st{};
  // The reported size serves for an early refusal and for reserving memory. The loop still counts
  // for itself, because a file can grow while it is read.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(file_too_large_text(max_bytes));
    out.reserve(out.size() + static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  size_t taken = 0, used = 0;
  // Failures inside the loop are stored here and leave it by break, not return, so that they also
  // reach the wipe of `buf`.
  Status result;
  for (;;) {
    ssize_t r = read_some(fd.get(), buf, sizeof buf);
    if (r < 0) {
      result = fail(error_text(errno));
      break;
    }
    if (r == 0) break;
    // The largest single read marks how much of `buf` was ever written: after reads of 65536 and
    // 100 bytes, all 65536 are wiped.
    used = std::max(used, static_cast<size_t>(r));
    taken += static_cast<size_t>(r);
    // Tested before the append, so `out` never takes more than the limit from this call. With a
    // limit of 10, reads of 8 and 2 pass; 8 and 3 fail with 8 appended.
    if (taken > max_bytes) {
      result = fail(file_too_large_text(max_bytes));
      break;
    }
    out.append(buf, static_cast<size_t>(r));
    if (std::chrono::steady_clock::now() >= deadline) {
      result = fail(read_too_slow_text());
      break;
    }
  }
  OPENSSL_cleanse(buf, used);  // the content may be a secret; no copy stays on the stack
  return result;
}

Result<std::string> read_bytes(const std::filesystem::path& p, size_t max_bytes, Deadline deadline) {
  QT_TRY(Fd fd, open_regular(p));
  std::string out;
  QT_TRY_VOID(read_all(fd, out, max_bytes, deadline));
  return out;
}

Result<std::string> read_text(const std::filesystem::path& p, size_t max_bytes, Deadline deadline) {
  QT_TRY(std::string bytes, read_bytes(p, max_bytes, deadline));
  // Checked on the complete content, since a chunk boundary may fall inside a character.
  if (!is_valid_utf8(bytes)) return fail(std::string(invalid_utf8_text));
  return bytes;
}

Result<Fd> open_regular(const std::filesystem::path& p) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer, O_NOCTTY keeps a terminal from
    // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
    // later.
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error_text(errno));
  // Owned from here on, so every return below closes the descriptor or hands it over.
  Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(error_text(errno));
  // A folder gives the reader's own text, as a plain read of it does; FIFOs, devices, the files of
  // /proc and the like are refused before anything is read from them.
  if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
  if (!is_regular(fd, st)) return fail("not a regular file");
  // Regular files ignore O_NONBLOCK, but ordinary blocking reads are what callers expect.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

// The result may be shorter than `max` before the end of the file; for a `max` above 0, an empty
// one means the end.
Result<std::string> read_once(const Fd& fd, size_t max) {
  std::string buf(max, '\0');
  ssize_t r = read_some(fd.get(), buf.data(), max);
  if (r < 0) return fail(error_text(errno));
  buf.resize(static_cast<size_t>(r));
  return buf;
}

Result<FileDigest> sha256_file(const std::filesystem::path& p, Deadline deadline) {
  QT_TRY(Fd fd, open_regular(p));
  return sha256_fd(fd, deadline);
}

// Hashing starts at the current position and leaves the descriptor at the end, so a second call
// without seeking back would hash nothing.
Result<FileDigest> sha256_fd(const Fd& fd, Deadline deadline) {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  FileDigest d;
  for (;;) {
    ssize_t r = read_some(fd.get(), buf.data(), kChunk);
    if (r < 0) return fail(error_text(errno));
    if (r == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(r)) != 1) return fail("SHA-256 update failed");
    d.size += static_cast<uint64_t>(r);
    if (std::chrono::steady_clock::now() >= deadline) return fail(read_too_slow_text());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail("SHA-256 final step failed");
  static const char* hex = "0123456789abcdef";
  // SHA-256 gives 32 bytes, hence 64 digits. The high four bits come first: 0xA7 is written as
  // "a7".
  d.sha256_hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    d.sha256_hex.push_back(hex[md[i] >> 4]);
    d.sha256_hex.push_back(hex[md[i] & 0x0F]);
  }
  return d;
}

std::string file_name(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  // Runs up to and including the size, because the last part ends there and not at a slash.
  // "a/./b/" has the parts "a", ".", "b" and an empty one, which leaves "b".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last == "..") return "";
  return std::string(last);
}

// "a.tar.gz" gives "gz", and "name." gives an empty extension, which is not the same as none.
std::optional<std::string> extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

}  // namespace quillora::files
