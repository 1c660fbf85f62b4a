#pragma once
// A temporary home: HOME and the XDG folders point into a fresh folder for the test's lifetime.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillora::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;  // the application data folder
  std::filesystem::path db_path() const;
  // Environment entries for a child process ("KEY=VALUE").
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating its folders.
void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);

}  // namespace quillora::testing
