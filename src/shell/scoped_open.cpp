#include "shell/scoped_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "logging/log.hpp"

namespace quillora::shell::scoped_open {

namespace {
namespace fs = std::filesystem;
constexpr const char* kTarget = "quillora_tallisen::shell::fs";

// The name check before opening: the path as it resolves now (for Link, its folder resolved and
// its own name kept).
Status precheck(const capabilities::FileScope& scope, const fs::path& p, Open how) {
  if (!p.is_absolute()) return fail(forbidden(p));
  if (how != Open::Link) return scope.check_path(p);
  fs::path normal = p.lexically_normal();
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") return scope.check_path(p);
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(normal.parent_path(), ec);
  if (ec || !scope.is_allowed_location(parent / name)) return fail(forbidden(p));
  return {};
}

std::string failure_text(Open how) {
  switch (how) {
    case Open::Regular: return "failed to open file at path: ";
    case Open::Directory: return "failed to read directory at path: ";
    default: return "failed to get metadata of path: ";
  }
}

int open_flags(Open how) {
  switch (how) {
    case Open::Regular: return O_CLOEXEC | O_RDONLY | O_NONBLOCK | O_NOCTTY;
    case Open::Directory: return O_CLOEXEC | O_RDONLY | O_DIRECTORY;
    case Open::Any: return O_CLOEXEC | O_PATH;
    case Open::Link: return O_CLOEXEC | O_PATH | O_NOFOLLOW;
  }
  return O_CLOEXEC | O_PATH;
}

// Whether the link opened as `link` (without following it) leads inside the scope. The name it
// holds is read from the opened link itself, so a link put in its place later changes nothing;
// a name that does not resolve (a dangling link) is judged as far as it resolves.
bool link_leads_inside(const capabilities::FileScope& scope, const Opened& link) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(link.fd.get(), "", buf, PATH_MAX);
  if (n <= 0) return false;
  fs::path target(std::string(buf, static_cast<size_t>(n)));
  if (target.is_relative()) target = link.location.parent_path() / target;
  if (leads_inside(scope, AT_FDCWD, target.c_str())) return true;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) return false;  // it exists, outside the scope
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(target, ec);
  return !ec && scope.is_allowed_location(resolved);
}
}  // namespace

std::string os_error(int err) { return files::error_text(err) + " (os error " + std::to_string(err) + ")"; }

std::string forbidden(const fs::path& p) { return "forbidden path: " + p.string(); }

Result<fs::path> location_of(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return fail(os_error(errno));
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

bool leads_inside(const capabilities::FileScope& scope, int dir, const char* at, struct stat* st) {
  int fd;
  do fd = ::openat(dir, at, O_PATH | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  files::Fd owned(fd);
  auto where = location_of(fd);
  if (!where || !scope.is_allowed_location(*where)) return false;
  return !st || ::fstatat(fd, "", st, AT_EMPTY_PATH) == 0;
}

Result<Opened> open_checked(const capabilities::FileScope& scope, const fs::path& p, Open how, int* err) {
  if (err) *err = 0;
  QT_TRY_VOID(precheck(scope, p, how));
  int fd;
  do fd = ::open(p.c_str(), open_flags(how));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    if (err) *err = e;
    return fail(failure_text(how) + p.string() + " with error: " + os_error(e));
  }
  Opened o{files::Fd(fd), {}, {}};
  if (::fstatat(fd, "", &o.st, AT_EMPTY_PATH) != 0)
    return fail("failed to get metadata of path: " + p.string() + " with error: " + os_error(errno));
  QT_TRY(o.location, location_of(fd));
  // A removed file has no location left in the tree; a file's location may not be checked then.
  if (!S_ISDIR(o.st.st_mode) && o.st.st_nlink == 0) {
    if (err) *err = ENOENT;
    return fail(failure_text(how) + p.string() + " with error: " + os_error(ENOENT));
  }
  if (!scope.is_allowed_location(o.location)) {
    LOG_DEBUG(kTarget, "refused {}: it opened outside the scope", p.string());
    return fail(forbidden(p));
  }
  if (how == Open::Link && S_ISLNK(o.st.st_mode) && !link_leads_inside(scope, o)) {
    LOG_DEBUG(kTarget, "refused {}: the link leads outside the scope", p.string());
    return fail(forbidden(p));
  }
  // The files of /proc, /sys and the like report sizes they do not have and may never end.
  if (how == Open::Regular && !files::is_regular(o.fd.get(), o.st))
    return fail("failed to open file at path: " + p.string() + " with error: not a regular file");
  return o;
}

}  // namespace quillora::shell::scoped_open
