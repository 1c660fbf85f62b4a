/*
 * Points the current process at a private home under the system's temporary folder and puts the
 * old environment back on destruction. The constructor saves the old values first, then creates
 * the folders, then installs the same map that env() hands to child processes, so a test and its
 * children share one home.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "support/environment.hpp"

namespace fs = std::filesystem;

namespace quillora::testing {

namespace {
const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

TempHome::TempHome() {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "qt-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* v : kVars) {
    const char* old = std::getenv(v);
    // An unset variable is kept as nullopt and not as an empty text, so the destructor can unset
    // it again.
    saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  fs::create_directories(root_ / ".local/share");
  fs::create_directories(root_ / ".config");
  fs::create_directories(root_ / ".cache");
  fs::create_directories(root_ / "run");
  for (auto& [k, v] : env()) set_env(k.c_str(), v);
}

TempHome::~TempHome() {
  for (auto& [k, v] : saved_) {
    if (v) set_env(k.c_str(), *v);
    else unset_env(k.c_str());
  }
  std::error_code ec;
  // With the error code a failed removal is ignored; an exception leaving a destructor would end
  // the program.
  fs::remove_all(root_, ec);
}

fs::path TempHome::data_dir() const { return root_ / ".local/share/com.quillora.tallisen"; }
fs::path TempHome::db_path() const { return data_dir() / "quillora-tallisen.db"; }

std::map<std::string, std::string> TempHome::env() const {
  return {{"HOME", root_.string()},
          {"XDG_DATA_HOME", (root_ / ".local/share").string()},
          {"XDG_CONFIG_HOME", (root_ / ".config").string()},
          {"XDG_CACHE_HOME", (root_ / ".cache").string()},
          {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
}

void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quillora::testing
