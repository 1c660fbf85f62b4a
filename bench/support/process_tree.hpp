#pragma once
// The processes of a program as /proc shows them: each process's parent, and a process with every
// descendant (the web and network processes of a web view).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace quillora::bench {

// The text of a file under /proc; empty when it cannot be read, as when its process has just ended
// (a stream would throw on that read).
inline std::string proc_text(const std::filesystem::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

inline std::map<pid_t, pid_t> parent_pids() {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string text = proc_text(e.path() / "stat");
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  return parent;
}

// Proportional set size of one process, in KiB (0 when it is gone).
inline long pss_kb(pid_t pid) {
  std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// The pages this process has written that no other maps (its heap, stacks, JIT code, the pages of
// libraries it has written, as relocations do), in KiB: its anonymous pages. Unlike PSS, and unlike
// all of its private pages, this does not change with the other processes on the machine that map
// the same libraries (a library's clean pages count as private only while no other process maps
// them); and unlike its private dirty pages, not with the files it maps that were written lately
// (a program or library just built), whose pages count as dirty until they reach the disk.
inline long written_kb(pid_t pid) {
  std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  while (in >> key) {
    if (key == "Anonymous:") {
      long value = 0;
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

inline std::set<pid_t> process_tree(pid_t root) {
  auto parent = parent_pids();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (tree.count(ppid) && !tree.count(pid)) grew = tree.insert(pid).second || grew;
  }
  return tree;
}

}  // namespace quillora::bench
