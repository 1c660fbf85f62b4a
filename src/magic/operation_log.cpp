/*
 * Gives each operation its own log file and appends phase sections to it. `create` makes the
 * folder ready, claims an unused file name and writes the header. The object then holds only the
 * path: `phase` opens and closes the file for each section, so no descriptor stays open between
 * phases. Failures come back as texts that include the system's message.
 */
#include "magic/operation_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "logging/log.hpp"
#include "magic/catalogue.hpp"
#include "runtime/paths.hpp"
#include "runtime/time_text.hpp"

namespace quillora::magic {

namespace fs = std::filesystem;

namespace {

// Bounds the search for an unused file name; when this many are taken, `create` fails.
constexpr int kMaxNameAttempts = 1000;

// Must run right after the failing call, before another call can change errno.
std::string errno_text() { return std::strerror(errno); }

// Writes the whole text to an open descriptor.
Status write_all(int fd, std::string_view text) {
  // One write may take only part of the text: if 60 of 100 bytes are accepted, the prefix is
  // dropped and the loop sends the other 40. An interrupted call is repeated with the same text.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string safe_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and
    // pass for control characters. "a/b:c" becomes "a_b_c", while accented letters stay.
    bool bad = c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr;
    out.push_back(bad ? '_' : static_cast<char>(c));
  }
  return out;
}

// An existing folder is used as it is: its mode and owner are left alone. A missing one is created
// owner-only (the mode set on the new folder itself, whatever the umask). No link is followed, and
// anything else in the folder's place is refused.
Status use_or_create_folder(const fs::path& dir) {
  auto existing = [&dir]() -> Status {
    // lstat describes a link itself, not its target, which is what lets the link case below be
    // told apart.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text());
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return fail(dir.string() + " is a symbolic link, not a directory");
    return fail(dir.string() + " exists and is not a directory");
  };
  // Creating first and looking only on EEXIST leaves no gap between a check and the creation.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return existing();
    return fail(errno_text());
  }
  // mkdir's mode is cut down by the umask, so it is set again through a descriptor, which keeps
  // pointing at the opened folder even if the path changes.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  int changed = ::fchmod(fd, 0700);
  // Saved because close may overwrite errno.
  int error = errno;
  ::close(fd);
  if (changed != 0) return fail(std::strerror(error));
  return {};
}

std::string with_suffix(const std::string& name, int attempt) {
  if (attempt == 1) return name;
  // Cuts the four characters of ".log", so the name must end in it: "a.log" at attempt 2 gives
  // "a_2.log".
  return name.substr(0, name.size() - 4) + "_" + std::to_string(attempt) + ".log";
}

}  // namespace

std::string magic_log_timestamp() {
  auto now = timetext::Clock::now();
  // Both parts come from the same `now`, so the milliseconds belong to the printed second; 7 is
  // padded to ".007".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return timetext::local_strftime("%Y-%m-%d %H:%M:%S", now) + fmt::format(".{:03}", ms);
}

Result<fs::path> magic_logs_directory() {
  auto data = paths::app_data_dir();
  if (!data) return fail("Failed to get app data directory: " + data.error());
  std::error_code ec;
  // The data folder has to exist first, because the mkdir for magic_logs creates one level only.
  if (!fs::exists(*data, ec)) {
    auto made = paths::ensure_app_data_dir();
    if (!made) return fail("Failed to create magic_logs directory: " + made.error());
  }
  fs::path dir = *data / "magic_logs";
  if (auto ready = use_or_create_folder(dir); !ready) return fail("Failed to create magic_logs directory: " + ready.error());
  return dir;
}

std::string magic_log_file_name(std::string_view operation_type, std::string_view desk_id,
                                std::string_view timestamp) {
  std::string desk(desk_id);
  // `safe_name_part` keeps "-", so it is replaced here, for the desk id alone; the operation type
  // keeps its dashes.
  std::replace(desk.begin(), desk.end(), '-', '_');
  return safe_name_part(operation_type) + "_" + safe_name_part(desk) + "_" + std::string(timestamp) + ".log";
}

Result<MagicOperationLog> MagicOperationLog::create(std::string_view operation_type, std::string_view desk_id) {
  QT_TRY(fs::path dir, magic_logs_directory());
  std::string base = magic_log_file_name(operation_type, desk_id, timetext::local_strftime("%Y%m%d_%H%M%S"));

  // Two operations in one second share the base name: the second takes the next free suffix.
  int fd = -1;
  fs::path path;
  for (int attempt = 1; attempt <= kMaxNameAttempts && fd < 0; ++attempt) {
    path = dir / with_suffix(base, attempt);
    // O_EXCL makes checking and claiming the name one step, so two operations cannot get the same
    // file. Success ends the loop with `path` still holding the claimed name.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a taken name is worth another attempt; other errors would repeat.
    if (fd < 0 && errno != EEXIST) return fail("Failed to create log file: " + errno_text());
  }
  if (fd < 0) return fail("Failed to create log file: " + std::string(std::strerror(EEXIST)));

  const std::string rule(80, '#');
  std::string header = rule + "\n# MAGIC OPERATION LOG\n# Operation: " + std::string(operation_type) +
                       "\n# Desk ID: " + std::string(desk_id) + "\n# Started: " + magic_log_timestamp() +
                       "\n# Log File: " + path.string() + "\n" + rule + "\n\n";
  // The result is looked at after the close, so the descriptor is released on failure too.
  auto written = write_all(fd, header);
  ::close(fd);
  if (!written) return fail("Failed to create log file: " + written.error());
  LOG_INFO(kTarget, "📝 [Magic] Created log file: {}", path.string());
  return MagicOperationLog(std::move(path));
}

Status MagicOperationLog::phase(std::string_view name, std::string_view content) const {
  return phase(name, {content});
}

Status MagicOperationLog::phase(std::string_view name, std::initializer_list<std::string_view> content) const {
  const std::string rule(80, '=');
  std::string head = rule + "\n[" + magic_log_timestamp() + "] PHASE: " + std::string(name) + "\n" + rule + "\n";
  // O_APPEND puts each write at the current end of the file, so earlier sections are not
  // overwritten.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed to open log file: " + errno_text());
  auto written = write_all(fd, head);
  // The first failed piece stops the rest; what was written before it stays in the file.
  for (auto piece = content.begin(); written && piece != content.end(); ++piece) written = write_all(fd, *piece);
  if (written) written = write_all(fd, "\n\n");
  ::close(fd);
  if (!written) return fail("Failed to write to log file: " + written.error());
  LOG_DEBUG(kTarget, "📝 [Magic] Logged {} phase", name);
  return {};
}

}  // namespace quillora::magic
