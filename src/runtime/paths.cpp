/*
 * Derives per-user folders from the environment and creates private ones. The lookups only build
 * paths and create nothing; creation goes through ensure_private_dir. Errors travel up as text, so
 * a missing home folder fails a lookup only when its XDG variable gives no absolute path.
 */
#include "runtime/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillora::paths {

namespace {
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  // A relative value is treated as unset, so callers fall back to a folder under home.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}
}  // namespace

Result<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw{};
  struct passwd* out = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when no entry matches and leaves out null, so both are checked. The
  // strings live in buf, hence the copy into a path.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return fs::path(out->pw_dir);
  return fail("Could not find home directory");
}

Result<fs::path> data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return *p;
  QT_TRY(auto home, home_dir());
  return home / ".local" / "share";
}

Result<fs::path> app_data_dir() {
  QT_TRY(auto base, data_home());
  return base / app_identifier;
}

Status ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return fail("Failed to create a folder: no path given");
  fs::path at;
  // For /a/b/c with only /a present, mkdir on /a gives EEXIST and its mode stays, while /a/b and
  // /a/b/c are created as 0700.
  for (const auto& part : dir.lexically_normal()) {
    at /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(at.c_str(), 0700) == 0) {
      if (::chmod(at.c_str(), 0700) != 0) return fail("Failed to restrict " + at.string() + ": " + strerror(errno));
      continue;
    }
    if (errno != EEXIST) return fail("Failed to create " + at.string() + ": " + strerror(errno));
    // stat follows symbolic links, so a link to a folder is accepted.
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Failed to create " + at.string() + ": not a folder");
  }
  // A folder that already existed skipped the chmod in the loop, so the last one is tightened
  // here.
  if (::chmod(dir.c_str(), 0700) != 0) return fail("Failed to restrict " + dir.string() + ": " + strerror(errno));
  return {};
}

Result<fs::path> ensure_app_data_dir() {
  QT_TRY(auto dir, app_data_dir());
  if (auto made = ensure_private_dir(dir); !made) return fail("Failed to create app data dir: " + made.error());
  return dir;
}

Result<fs::path> config_dir() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return *p / app_identifier;
  QT_TRY(auto home, home_dir());
  return home / ".config" / app_identifier;
}

Result<fs::path> cache_dir() {
  if (auto p = absolute_env("XDG_CACHE_HOME")) return *p / app_identifier;
  QT_TRY(auto home, home_dir());
  return home / ".cache" / app_identifier;
}

Result<fs::path> log_dir() {
  QT_TRY(auto dir, app_data_dir());
  return dir / "logs";
}

Result<fs::path> roaming_app_dir() {
  QT_TRY(auto base, data_home());
  return base / "Quillora Tallisen";
}

Status restrict_file(const fs::path& p) {
  if (::chmod(p.c_str(), 0600) != 0) return fail("Failed to restrict " + p.string() + ": " + strerror(errno));
  return {};
}

}  // namespace quillora::paths
