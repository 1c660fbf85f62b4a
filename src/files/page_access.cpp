/*
 * Opens files for a page only where access is granted, judging the opened file and not the path
 * given. open_for_page asks the kernel where the descriptor's file lies; allowed then accepts
 * offered files first and asks the rule for the rest. Rule and offered list are process-wide state
 * behind one mutex.
 */
#include "files/page_access.hpp"

#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace quillora::files {

namespace {
namespace fs = std::filesystem;

struct Access {
  std::mutex mutex;
  PageReadRule rule;
  std::vector<fs::path> offered;
};

Access& access() {
  static Access* a = new Access();  // lives as long as the process
  return *a;
}

// Where an open descriptor's file lies; none when the kernel cannot say.
std::optional<fs::path> location_of(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

bool allowed(const fs::path& location) {
  Access& a = access();
  std::lock_guard lock(a.mutex);
  // Until a rule is set, every known location is allowed.
  if (!a.rule) return true;
  for (const auto& p : a.offered)
    if (p == location) return true;
  // Runs with the mutex held, so a rule must not call set_page_read_rule or offer_program_file.
  return a.rule(location);
}
}  // namespace

void set_page_read_rule(PageReadRule rule) {
  Access& a = access();
  std::lock_guard lock(a.mutex);
  a.rule = std::move(rule);
}

void offer_program_file(const fs::path& p) {
  std::error_code ec;
  // Links are resolved so that the stored path can equal the location the kernel reports.
  fs::path canon = fs::canonical(p, ec);
  if (ec) return;
  Access& a = access();
  std::lock_guard lock(a.mutex);
  for (const auto& known : a.offered)
    if (known == canon) return;
  a.offered.push_back(std::move(canon));
}

Result<Fd> open_for_page(const fs::path& p) {
  QT_TRY(Fd fd, open_regular(p));
  auto where = location_of(fd.get());
  if (!where || !allowed(*where)) return fail(std::string(outside_page_access_text));
  return fd;
}

}  // namespace quillora::files
