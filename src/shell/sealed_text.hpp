#pragma once
// The text of one message from the program to a page's web process. A small text travels inside
// the message; a larger one is written once, straight from its JSON, into a memory file that is
// then sealed (no write, no resize) and handed over as a file descriptor, which the web process
// maps read-only and parses in place. Either way the text ends with one NUL byte.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillora {
class JsonWriter;
}

namespace quillora::shell {

inline constexpr unsigned sealed_text_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

class SealedText {
 public:
  // Texts up to this many bytes stay inside the message.
  static constexpr size_t inline_limit = 256 * 1024;

  // Writes the text that `body` produces; a memory file once it grows past `limit`. Fails only
  // when the memory file cannot be made or written (the error names why).
  static std::expected<SealedText, std::string> write(const std::function<void(JsonWriter&)>& body,
                                                      size_t limit = inline_limit);
  SealedText() = default;
  SealedText(SealedText&& o) noexcept;
  SealedText& operator=(SealedText&& o) noexcept;
  ~SealedText();

  bool in_file() const { return fd_ >= 0; }
  // The small text (without the NUL byte); empty when in a file.
  const std::string& text() const { return text_; }
  // Bytes of JSON text, wherever they are.
  size_t size() const { return size_; }
  // The sealed file's descriptor (-1 when the text is inline); still owned by this text.
  int fd() const { return fd_; }
  // Gives up the sealed file descriptor (-1 when the text is inline).
  int release_fd();

 private:
  std::string text_;
  int fd_ = -1;
  size_t size_ = 0;
};

// A sealed memory file mapped read-only; empty when the descriptor is not a sealed memory file
// ending in a NUL byte (then nothing of it is read).
class SealedView {
 public:
  explicit SealedView(int fd) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (static_cast<unsigned>(seals) & sealed_text_seals) != sealed_text_seals) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 1) return;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const char*>(p);
    mapped_ = static_cast<size_t>(st.st_size);
    if (data_[mapped_ - 1] != '\0') {
      ::munmap(const_cast<char*>(data_), mapped_);
      data_ = nullptr;
      mapped_ = 0;
    }
  }
  ~SealedView() {
    if (data_) ::munmap(const_cast<char*>(data_), mapped_);
  }
  SealedView(const SealedView&) = delete;
  SealedView& operator=(const SealedView&) = delete;
  // The NUL-terminated text, or null.
  const char* c_str() const { return data_; }
  std::string_view text() const { return data_ ? std::string_view(data_, mapped_ - 1) : std::string_view(); }

 private:
  const char* data_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace quillora::shell
