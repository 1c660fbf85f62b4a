/*
 * Answers the page's file commands: reading, metadata, listing, folder creation, open files, line
 * readers and watches. The table at the end maps command names to handlers, which parse the JSON
 * arguments; those that read a path open it through open_checked, so that the file scope judges
 * it, and then work on the descriptor. What outlives a call (OpenFile, LineReader, Watch) sits in
 * one shared Resources table under a number that the page passes back. A started Watch also has
 * its own thread, which reports through the Emit callback.
 */
#include "shell/file_plugin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "files/file_io.hpp"
#include "shell/capabilities.hpp"
#include "shell/scoped_open.hpp"

namespace quillora::shell::file_plugin {

namespace {
namespace fs = std::filesystem;
// Bounds the recursive walk of one Watch, counted over all the paths it was given.
constexpr size_t kMaxWatchedFolders = 1024;

// ---- arguments ----

std::string arg_error(std::string_view cmd, const char* key, std::string_view cause) {
  return std::string("invalid args `") + key + "` for command `" + std::string(cmd) + "`: " + std::string(cause);
}

// An explicit null counts as missing, as do arguments that are not an object: {"path": null} and
// {} both give nullptr. The result points into `args` and lives no longer than it.
const Json* find(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

Result<fs::path> path_text(std::string_view cmd, const Json* v, const char* key) {
  if (!v) return fail(arg_error(cmd, key, "missing field `" + std::string(key) + "`"));
  if (!v->is_string()) return fail(arg_error(cmd, key, "invalid type, expected a string"));
  std::string text = v->get<std::string>();
  if (text.starts_with("file://")) text = text.substr(7);
  return fs::path(text);
}

Result<fs::path> path_arg(std::string_view cmd, const Json& args) { return path_text(cmd, find(args, "path"), "path"); }

Result<uint64_t> uint_arg(std::string_view cmd, const Json& args, const char* key) {
  const Json* v = find(args, key);
  if (!v) return fail(arg_error(cmd, key, "missing field `" + std::string(key) + "`"));
  // A non-negative number may be stored as signed, so both kinds pass: 3 is accepted, -1 and 3.0
  // are not.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    return fail(arg_error(cmd, key, "invalid type, expected a non-negative integer"));
  return v->get<uint64_t>();
}

// An option that is absent or not a boolean counts as false; a wrong type is no error here.
bool bool_option(const Json& args, const char* key) {
  const Json* options = find(args, "options");
  if (!options || !options->is_object()) return false;
  auto it = options->find(key);
  return it != options->end() && it->is_boolean() && it->get<bool>();
}

// ---- opening inside the scope ----

using scoped_open::forbidden;
using scoped_open::location_of;
using scoped_open::Open;
using scoped_open::Opened;
using scoped_open::os_error;

// Every command opens inside the page's file scope.
Result<Opened> open_checked(const fs::path& p, Open how, int* err = nullptr) {
  // Callers that pass `err` start it at 0 and read a 0 after a failure as a refusal by the scope,
  // any other value as the system's error.
  return scoped_open::open_checked(capabilities::file_scope(), p, how, err);
}

bool leads_inside(int dir, const char* at, struct stat* st = nullptr) {
  return scoped_open::leads_inside(capabilities::file_scope(), dir, at, st);
}

// Reads what remains of `fd`, at most max_read_bytes.
Result<std::string> read_rest(int fd, const fs::path& p, uint64_t size_hint) {
  auto too_large = [&] {
    return fail("failed to read file at path: " + p.string() + " with error: the file is larger than " +
                std::to_string(max_read_bytes) + " bytes");
  };
  // The size from stat gives an early refusal and the amount to reserve. It is only a hint: the
  // file may grow while it is read, and many files under /proc report 0, so the loop checks the
  // limit again.
  if (size_hint > max_read_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(size_hint));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to read file at path: " + p.string() + " with error: " + os_error(errno));
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds max_read_bytes; a file of exactly that size
    // still passes.
    if (out.size() + static_cast<size_t>(n) > max_read_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
}

Json bytes_json(std::string_view data) {
  Json bytes = Json::array();
  // Through unsigned char the byte 0xFF becomes 255, not -1.
  for (unsigned char c : data) bytes.push_back(c);
  return bytes;
}

Json stat_json(const struct stat& st) {
  Json j = Json::object();
  j["isFile"] = S_ISREG(st.st_mode);
  j["isDirectory"] = S_ISDIR(st.st_mode);
  j["isSymlink"] = S_ISLNK(st.st_mode);
  j["size"] = static_cast<uint64_t>(st.st_size);
  // Milliseconds since the epoch: 1700000000 s and 250000000 ns give 1700000000250.
  j["mtime"] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  j["atime"] = static_cast<int64_t>(st.st_atim.tv_sec) * 1000 + st.st_atim.tv_nsec / 1000000;
  j["birthtime"] = nullptr;
  // Looks at the owner's write bit alone, so mode 0444 gives true; whether this process may write
  // is not asked.
  j["readonly"] = (st.st_mode & S_IWUSR) == 0;
  // Includes the file type bits: a regular file with 0644 gives 33188 (octal 0100644).
  j["mode"] = static_cast<uint32_t>(st.st_mode);
  j["uid"] = static_cast<uint32_t>(st.st_uid);
  j["gid"] = static_cast<uint32_t>(st.st_gid);
  return j;
}

Result<Json> read_dir(const fs::path& p) {
  QT_TRY(auto dir, open_checked(p, Open::Directory));
  // fdopendir takes over the descriptor it gets and closedir closes it, so it gets a duplicate;
  // dir.fd stays open for the lookups in the loop.
  int listing = ::dup(dir.fd.get());
  if (listing < 0) return fail("failed to read directory at path: " + p.string() + " with error: " + os_error(errno));
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return fail("failed to read directory at path: " + p.string() + " with error: " + os_error(errno));
  }
  Json entries = Json::array();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat own{}, target{};
    // Asked relative to the open folder, so the answer is about this folder even if its path is
    // replaced meanwhile. An entry that vanished since readdir is still listed, with all three
    // flags false.
    bool have_own = ::fstatat(dir.fd.get(), e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    bool link = have_own && S_ISLNK(own.st_mode);
    // What a link leads to outside the scope stays unknown, as its own metadata does.
    bool have_target = link ? leads_inside(dir.fd.get(), e->d_name, &target) : have_own;
    if (!link) target = own;
    Json j = Json::object();
    j["name"] = std::string(name);
    j["isDirectory"] = have_target && S_ISDIR(target.st_mode);
    j["isFile"] = have_target && S_ISREG(target.st_mode);
    j["isSymlink"] = link;
    entries.push_back(std::move(j));
  }
  ::closedir(d);
  return entries;
}

// ---- folders ----

// Creates one folder `name` in the open folder `parent` (at `parent_location`), inside the scope,
// with `mode` set exactly (the umask does not widen or narrow it).
Status make_folder(const Opened& parent, const std::string& name, mode_t mode, const fs::path& shown) {
  // Judged by the parent's location, not by the requested path, so a link swapped into that path
  // does not change what is allowed.
  if (!capabilities::file_scope().is_allowed_location(parent.location / name)) return fail(forbidden(shown));
  // Group and others get no access until fchmod below sets the final mode.
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0)
    return fail("failed to create directory at path: " + shown.string() + " with error: " + os_error(errno));
  // With O_NOFOLLOW the open fails if the new folder was replaced by a link, so fchmod cannot
  // reach the link's target.
  int fd = ::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fchmod(fd, mode) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return fail("failed to create directory at path: " + shown.string() + " with error: " + os_error(e));
  }
  ::close(fd);
  return {};
}

// Walks up from the requested path to the nearest folder that exists, then creates downwards, each
// step relative to the descriptor of the one before. For /home/u/a/b with only /home/u present,
// `missing` becomes [a, b] and `existing` /home/u. Without `recursive` only one name is collected,
// so a missing parent makes the open fail. Folders created before a failure stay.
Status mkdir_in_scope(const fs::path& requested, bool recursive, mode_t mode) {
  if (!requested.is_absolute()) return fail(forbidden(requested));
  QT_TRY_VOID(capabilities::file_scope().check_path(requested));
  const fs::path p = requested.lexically_normal();
  std::vector<std::string> missing;
  fs::path existing = p;
  // The folders to create, outermost first, below the nearest folder that exists.
  for (;;) {
    std::string name = existing.filename().string();
    if (name.empty() || name == "." || name == "..") break;
    struct stat st{};
    if (::lstat(existing.c_str(), &st) == 0) break;
    missing.insert(missing.begin(), name);
    existing = existing.parent_path();
    if (!recursive) break;
  }
  if (missing.empty())
    return fail("failed to create directory at path: " + requested.string() + " with error: " + os_error(EEXIST));
  fs::path shown = existing;
  int err = 0;
  auto opened = open_checked(existing, Open::Directory, &err);
  // A folder outside the scope may still hold allowed entries ("$HOME/*" for $HOME's parent ...).
  if (!opened && err == 0) {
    // Opening the parent here grants nothing by itself: make_folder still checks the location of
    // each new folder against the scope.
    int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("failed to create directory at path: " + requested.string() + " with error: " + os_error(errno));
    Opened o{files::Fd(fd), {}, {}};
    QT_TRY(o.location, location_of(fd));
    opened = std::move(o);
  }
  if (!opened) return fail(opened.error());
  Opened parent = std::move(*opened);
  for (const auto& name : missing) {
    shown /= name;
    QT_TRY_VOID(make_folder(parent, name, mode, shown));
    // The folder just created becomes the next parent. Its location grows by the name without
    // being resolved again, which holds because O_NOFOLLOW rules out a link.
    int fd = ::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("failed to create directory at path: " + shown.string() + " with error: " + os_error(errno));
    parent.location /= name;
    parent.fd = files::Fd(fd);
  }
  return {};
}

// ---- resources ----

struct OpenFile {
  files::Fd fd;
  fs::path path;
};

// A text file read line by line. `pending` holds bytes read but not yet returned, and `at_end` is
// set once read returns 0; `mutex` guards both, so one caller at a time takes a line.
struct LineReader {
  files::Fd fd;
  fs::path path;
  std::string pending;
  bool at_end = false;
  std::mutex mutex;
};

// An inotify instance and a thread that turns its events into watch_event payloads. `folders_` is
// filled by start before the thread begins and only read afterwards, so it has no lock; adding
// folders later would need one. The Emit callback runs on the watch thread.
class Watch {
 public:
  Watch(int64_t rid, Emit emit) : rid_(rid), emit_(std::move(emit)) {}
  ~Watch() { stop(); }

  // A failure part way leaves no thread running; the descriptors close with the object, which also
  // ends the watches added so far.
  Status start(const std::vector<fs::path>& paths, bool recursive) {
    inotify_ = files::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    wake_ = files::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (inotify_.get() < 0 || wake_.get() < 0) return fail("failed to watch: " + os_error(errno));
    for (const auto& p : paths) QT_TRY_VOID(add(p, recursive));
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  // Wakes the poll through the eventfd and waits for the thread. Once joined, a further call
  // returns at once, so the destructor may follow an explicit stop. It must not run on the watch
  // thread, which cannot join itself.
  void stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  // Watches `p` itself and, with `recursive`, walks its subfolders with a stack. Links to folders
  // are left out, which also keeps the walk from going round in circles. A folder that cannot be
  // listed keeps its own watch but adds nothing below it.
  Status add(const fs::path& p, bool recursive) {
    QT_TRY(auto o, open_checked(p, Open::Any));
    QT_TRY_VOID(add_opened(o, p));
    if (!recursive || !S_ISDIR(o.st.st_mode)) return {};
    std::vector<fs::path> stack{p};
    while (!stack.empty()) {
      fs::path dir = stack.back();
      stack.pop_back();
      auto listing = read_dir(dir);
      if (!listing) continue;
      for (const auto& e : *listing) {
        if (!e["isDirectory"].get<bool>() || e["isSymlink"].get<bool>()) continue;
        fs::path sub = dir / e["name"].get<std::string>();
        auto so = open_checked(sub, Open::Directory);
        if (!so) continue;  // outside the scope: not watched
        // Reaching the limit fails the whole start instead of leaving part of the tree silently
        // unwatched.
        if (folders_.size() >= kMaxWatchedFolders) return fail("failed to watch: too many folders below " + p.string());
        QT_TRY_VOID(add_opened(*so, sub));
        stack.push_back(sub);
      }
    }
    return {};
  }

  // Watches the opened object itself (through its descriptor, not its name).
  Status add_opened(const Opened& o, const fs::path& shown) {
    // This entry leads to the object already opened and checked, even if its name now points
    // elsewhere. The watch stays on the object after the descriptor is closed.
    std::string via = "/proc/self/fd/" + std::to_string(o.fd.get());
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    int wd = ::inotify_add_watch(inotify_.get(), via.c_str(), mask);
    if (wd < 0) return fail("failed to watch path: " + shown.string() + " with error: " + os_error(errno));
    // inotify returns the same number for an object it already watches, so overlapping paths share
    // one entry and do not double the events.
    folders_[wd] = {o.location, S_ISDIR(o.st.st_mode)};
    return {};
  }

  void loop() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd p[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // A wake-up from stop wins over waiting events, which are then dropped.
      if (r < 0 || (p[1].revents & POLLIN)) return;
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // Events vary in size: `len` bytes of name, padding included, follow the fixed header.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        report(*ev);
      }
    }
  }

  void report(const inotify_event& ev) {
    // A number without an entry, such as the -1 of a queue overflow, is ignored.
    auto it = folders_.find(ev.wd);
    if (it == folders_.end() || !emit_) return;
    fs::path where = it->second.location;
    // Only events about an entry of a watched folder carry a name; without one the watched object
    // itself is meant.
    if (ev.len > 0 && it->second.directory) where /= ev.name;
    // Entries of a watched folder that the scope does not allow stay unseen.
    if (!capabilities::file_scope().is_allowed_location(where)) return;
    // The first match decides. A move between two watched folders arrives as two events, so it
    // gives two "rename" payloads with one path each when the scope allows both places.
    const char* kind = "modify";
    if (ev.mask & IN_CREATE) kind = "create";
    else if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) kind = "remove";
    else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) kind = "rename";
    else if (ev.mask & IN_ATTRIB) kind = "access";
    Json payload = Json::object();
    payload["rid"] = rid_;
    payload["kind"] = kind;
    payload["paths"] = Json::array({where.string()});
    emit_(watch_event, payload);
  }

  struct Folder {
    fs::path location;
    bool directory = false;
  };
  int64_t rid_;
  Emit emit_;
  files::Fd inotify_, wake_;
  std::map<int, Folder> folders_;
  std::thread thread_;
};

using Resource = std::variant<std::shared_ptr<OpenFile>, std::shared_ptr<LineReader>, std::shared_ptr<Watch>>;

// A command holds its own shared_ptr while it works, so an eviction or removal meanwhile does not
// close the descriptor under it. Removed entries move into a local declared before the lock, and
// so are destroyed after the lock is released: destroying a Watch joins its thread, and waiting
// for that with the table locked would hold up other commands.
class Resources {
 public:
  // Adds a resource under `rid` (a new number when 0). Beyond max_resources the oldest open file
  // or line reader gives way (the page has no way to close them); watches stay until unwatched.
  Result<int64_t> add(Resource r, int64_t rid = 0) {
    Resource evicted;
    std::lock_guard lock(mutex_);
    if (table_.size() >= max_resources) {
      // The map is ordered by number and numbers only grow, so the first entry that is not a watch
      // is the oldest.
      auto oldest = std::find_if(table_.begin(), table_.end(),
                                 [](const auto& e) { return !std::holds_alternative<std::shared_ptr<Watch>>(e.second); });
      if (oldest == table_.end()) return fail("too many open resources: at most " + std::to_string(max_resources));
      evicted = std::move(oldest->second);
      table_.erase(oldest);
    }
    if (rid == 0) rid = reserve();
    table_.emplace(rid, std::move(r));
    return rid;
  }
  // start_watch calls this without holding the table lock, hence the atomic counter.
  int64_t reserve() { return next_.fetch_add(1); }
  template <class T>
  Result<std::shared_ptr<T>> get(int64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(rid);
    // A number of another kind, such as a line reader's given to "read", fails like an unknown
    // one.
    if (it == table_.end() || !std::holds_alternative<std::shared_ptr<T>>(it->second))
      return fail("bad resource id: " + std::to_string(rid));
    return std::get<std::shared_ptr<T>>(it->second);
  }
  void remove(int64_t rid) {
    Resource gone;
    std::lock_guard lock(mutex_);
    auto it = table_.find(rid);
    if (it == table_.end()) return;
    gone = std::move(it->second);
    table_.erase(it);
  }
  void clear() {
    std::map<int64_t, Resource> gone;
    std::lock_guard lock(mutex_);
    gone.swap(table_);
  }

 private:
  std::mutex mutex_;
  // Starts at 1 because 0 asks `add` to choose a number.
  std::atomic<int64_t> next_{1};
  std::map<int64_t, Resource> table_;
};

Resources& resources() {
  static Resources* r = new Resources();  // lives as long as the process; close_all empties it
  return *r;
}

Result<int64_t> rid_arg(std::string_view cmd, const Json& args) {
  QT_TRY(uint64_t rid, uint_arg(cmd, args, "rid"));
  // A value beyond the int64_t range turns negative and so matches no entry.
  return static_cast<int64_t>(rid);
}

// Takes the next line out of `pending`, reading more until a newline or the end turns up. The
// bytes "a\r\nb" give "a", then "b", then null. The call that returns null also removes the
// reader, so a further call with that number fails. The caller's shared_ptr keeps the reader and
// its locked mutex alive through that removal.
Result<Json> next_line(const std::shared_ptr<LineReader>& reader, int64_t rid) {
  std::lock_guard lock(reader->mutex);
  for (;;) {
    if (auto nl = reader->pending.find('\n'); nl != std::string::npos) {
      std::string line = reader->pending.substr(0, nl);
      reader->pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Json(lossy_utf8(line));
    }
    if (reader->at_end) {
      if (reader->pending.empty()) {
        resources().remove(rid);
        return Json(nullptr);
      }
      std::string line = std::move(reader->pending);
      reader->pending.clear();
      return Json(lossy_utf8(line));
    }
    // Reached only when no newline is held, so complete lines waiting in `pending` do not count
    // against the limit.
    if (reader->pending.size() > max_read_bytes)
      return fail("failed to read line of file: " + reader->path.string() + " with error: a line is longer than " +
                  std::to_string(max_read_bytes) + " bytes");
    char buf[65536];
    ssize_t n = ::read(reader->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to read file at path: " + reader->path.string() + " with error: " + os_error(errno));
    if (n == 0) reader->at_end = true;
    reader->pending.append(buf, static_cast<size_t>(n > 0 ? n : 0));
  }
}

// ---- the commands ----

Result<Json> read_whole_file(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(auto p, path_arg(cmd, args));
  QT_TRY(auto o, open_checked(p, Open::Regular));
  QT_TRY(auto data, read_rest(o.fd.get(), p, static_cast<uint64_t>(o.st.st_size)));
  // The one difference between the two commands sharing this handler: "read_file" gives an array
  // of byte numbers, "read_text_file" a string.
  if (cmd == "read_file") return bytes_json(data);
  return Json(lossy_utf8(data));
}

// A path that the scope refuses is an error, not false, so the page can tell forbidden from
// absent.
Result<Json> path_exists(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(auto p, path_arg(cmd, args));
  int err = 0;
  auto o = open_checked(p, Open::Any, &err);
  if (o) return Json(true);
  if (err != 0) return Json(false);  // absent or unreachable
  return fail(o.error());
}

// "stat" follows a final link, "lstat" describes the link itself.
Result<Json> path_metadata(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(auto p, path_arg(cmd, args));
  QT_TRY(auto o, open_checked(p, cmd == "stat" ? Open::Any : Open::Link));
  return stat_json(o.st);
}

Result<Json> list_folder(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(auto p, path_arg(cmd, args));
  return read_dir(p);
}

Result<Json> make_folders(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(auto p, path_arg(cmd, args));
  // Stays in force unless `mode` is an unsigned number. The mask drops file type bits: 33188
  // (octal 0100644) becomes 0644.
  mode_t mode = 0755;
  if (const Json* options = find(args, "options"); options && options->is_object())
    if (auto m = options->find("mode"); m != options->end() && m->is_number_unsigned())
      mode = static_cast<mode_t>(m->get<uint64_t>() & 07777);
  QT_TRY_VOID(mkdir_in_scope(p, bool_option(args, "recursive"), mode));
  return Json(nullptr);
}

Result<Json> open_file(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(auto p, path_arg(cmd, args));
  const Json* options = find(args, "options");
  // Checked before the file is opened; absent options are passed on as null.
  QT_TRY_VOID(capabilities::check_fs_open_options(options ? *options : Json(nullptr)));
  QT_TRY(auto o, open_checked(p, Open::Regular));
  auto file = std::make_shared<OpenFile>(OpenFile{std::move(o.fd), p});
  QT_TRY(int64_t rid, resources().add(std::move(file)));
  return Json(rid);
}

Result<Json> read_open_file(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(int64_t rid, rid_arg(cmd, args));
  QT_TRY(uint64_t len, uint_arg(cmd, args, "len"));
  QT_TRY(auto file, resources().get<OpenFile>(rid));
  // A single read, capped at max_read_bytes, so the page may get fewer bytes than `len`. An empty
  // array means the end of the file, or a `len` of 0.
  std::string data(static_cast<size_t>(std::min<uint64_t>(len, max_read_bytes)), '\0');
  ssize_t n;
  do n = ::read(file->fd.get(), data.data(), data.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail("failed to read file at path: " + file->path.string() + " with error: " + os_error(errno));
  data.resize(static_cast<size_t>(n));
  return bytes_json(data);
}

Result<Json> seek_open_file(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(int64_t rid, rid_arg(cmd, args));
  const Json* offset = find(args, "offset");
  if (!offset) return fail(arg_error(cmd, "offset", "missing field `offset`"));
  if (!offset->is_number_integer()) return fail(arg_error(cmd, "offset", "invalid type, expected an integer"));
  QT_TRY(uint64_t whence, uint_arg(cmd, args, "whence"));
  if (whence > 2) return fail(arg_error(cmd, "whence", "expected 0 (start), 1 (current) or 2 (end)"));
  QT_TRY(auto file, resources().get<OpenFile>(rid));
  // The page's numbers are mapped, not passed on as they are; the check on `whence` keeps the
  // index in range.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t at = ::lseek(file->fd.get(), static_cast<off_t>(offset->get<int64_t>()), kWhence[whence]);
  if (at < 0) return fail("failed to seek file at path: " + file->path.string() + " with error: " + os_error(errno));
  return Json(static_cast<uint64_t>(at));
}

Result<Json> open_file_metadata(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(int64_t rid, rid_arg(cmd, args));
  QT_TRY(auto file, resources().get<OpenFile>(rid));
  // Asked afresh at each call, so the size and times are current, not those at opening.
  struct stat st{};
  if (::fstat(file->fd.get(), &st) != 0)
    return fail("failed to get metadata of path: " + file->path.string() + " with error: " + os_error(errno));
  return stat_json(st);
}

Result<Json> open_line_reader(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(auto p, path_arg(cmd, args));
  QT_TRY(auto o, open_checked(p, Open::Regular));
  auto reader = std::make_shared<LineReader>();
  reader->fd = std::move(o.fd);
  reader->path = p;
  QT_TRY(int64_t rid, resources().add(std::move(reader)));
  return Json(rid);
}

Result<Json> read_next_line(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(int64_t rid, rid_arg(cmd, args));
  QT_TRY(auto reader, resources().get<LineReader>(rid));
  return next_line(reader, rid);
}

Result<Json> start_watch(std::string_view cmd, const Json& args, const Emit& emit) {
  std::vector<fs::path> paths;
  const Json* list = find(args, "paths");
  if (!list) return fail(arg_error(cmd, "paths", "missing field `paths`"));
  if (list->is_string()) {
    QT_TRY(auto p, path_text(cmd, list, "paths"));
    paths.push_back(p);
  } else if (list->is_array() && !list->empty()) {
    for (const auto& v : *list) {
      QT_TRY(auto p, path_text(cmd, &v, "paths"));
      paths.push_back(p);
    }
  } else {
    return fail(arg_error(cmd, "paths", "invalid type, expected a path or a list of paths"));
  }
  // Reserved before the watch starts, because its thread may send events carrying the number
  // before `add` below has run.
  int64_t rid = resources().reserve();
  auto watch = std::make_shared<Watch>(rid, emit);
  QT_TRY_VOID(watch->start(paths, bool_option(args, "recursive")));
  // When watches fill the table this fails, and dropping the watch stops its thread.
  QT_TRY_VOID(resources().add(std::move(watch), rid));
  return Json(rid);
}

Result<Json> stop_watch(std::string_view cmd, const Json& args, const Emit&) {
  QT_TRY(int64_t rid, rid_arg(cmd, args));
  QT_TRY(auto watch, resources().get<Watch>(rid));
  // Out of the table first, so no later command finds it; the local shared_ptr keeps it alive
  // while stop waits for the thread.
  resources().remove(rid);
  watch->stop();
  return Json(nullptr);
}

// Handlers shared by two names compare `cmd` with the text used here ("read_file", "stat"), so a
// renamed entry needs the same change in its handler.
constexpr Command kCommands[] = {
    {"read_file", read_whole_file},
    {"read_text_file", read_whole_file},
    {"exists", path_exists},
    {"stat", path_metadata},
    {"lstat", path_metadata},
    {"read_dir", list_folder},
    {"mkdir", make_folders},
    {"open", open_file},
    {"read", read_open_file},
    {"seek", seek_open_file},
    {"fstat", open_file_metadata},
    {"read_text_file_lines", open_line_reader},
    {"read_text_file_lines_next", read_next_line},
    {"watch", start_watch},
    {"unwatch", stop_watch},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

// Has the signature of the table's handlers, so it can take the place of one for a name that is
// not listed.
Result<Json> unsupported_command(std::string_view name, const Json&, const Emit&) {
  return fail("unsupported file command: " + std::string(name));
}

// Empties the table but leaves the counter running, so an old number never names a new resource.
void close_all() { resources().clear(); }

}  // namespace quillora::shell::file_plugin
