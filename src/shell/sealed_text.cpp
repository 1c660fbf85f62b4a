/*
 * Collects the JSON that a callback produces, in a string while it is small and in an anonymous
 * memory file once it outgrows the limit. The writer hands its output to one sink, which picks the
 * destination piece by piece, and the file is sealed after the last byte. The object owns the
 * descriptor, so moves and release_fd() leave -1 behind to prevent a second close.
 */
#include "shell/sealed_text.hpp"

#include <cerrno>
#include <cstring>
#include <expected>

#include "runtime/json_writer.hpp"

namespace quillora::shell {

namespace {
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

std::expected<SealedText, std::string> SealedText::write(const std::function<void(JsonWriter&)>& body,
                                                         size_t limit) {
  SealedText out;
  std::string error;
  {
    JsonWriter w([&](const char* p, size_t n) {
      // The sink has no way to stop the writer, so after a failure it discards the remaining
      // pieces and keeps the first error.
      if (!error.empty()) return;
      if (out.fd_ < 0 && out.text_.size() + n <= limit) {
        out.text_.append(p, n);
        return;
      }
      if (out.fd_ < 0) {
        out.fd_ = ::memfd_create("quillora-message", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (out.fd_ < 0) {
          error = os_error("memory file");
          return;
        }
        if (!write_all(out.fd_, out.text_.data(), out.text_.size())) error = os_error("memory file");
        // Swapping with a fresh string gives the heap block back; clear() would keep the capacity.
        std::string().swap(out.text_);
      }
      if (error.empty() && !write_all(out.fd_, p, n)) error = os_error("memory file");
    }, 64 * 1024);
    body(w);
    w.flush();
    out.size_ = w.written();
  }
  // Sealing comes last because F_SEAL_WRITE makes later writes fail.
  if (error.empty() && out.fd_ >= 0) {
    if (!write_all(out.fd_, "", 1)) error = os_error("memory file");
    else if (::fcntl(out.fd_, F_ADD_SEALS, static_cast<int>(sealed_text_seals)) != 0) error = os_error("sealing");
  }
  if (!error.empty()) return std::unexpected(error);
  return out;
}

SealedText::SealedText(SealedText&& o) noexcept : text_(std::move(o.text_)), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
}

SealedText& SealedText::operator=(SealedText&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    text_ = std::move(o.text_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

SealedText::~SealedText() {
  if (fd_ >= 0) ::close(fd_);
}

int SealedText::release_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace quillora::shell
