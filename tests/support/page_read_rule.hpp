#pragma once
// For a test's life, files are read for the page only inside the given folders (as the window's
// file scope would allow them), then without a rule again.
#include <filesystem>
#include <string>
#include <vector>

#include "files/page_access.hpp"

namespace quillora::testing {

class ScopedPageReadRule {
 public:
  explicit ScopedPageReadRule(std::vector<std::filesystem::path> folders) {
    for (auto& f : folders) f = std::filesystem::canonical(f);
    files::set_page_read_rule([folders](const std::filesystem::path& location) {
      for (const auto& f : folders)
        if (location.string().starts_with(f.string() + "/")) return true;
      return false;
    });
  }
  ~ScopedPageReadRule() { files::set_page_read_rule(nullptr); }
  ScopedPageReadRule(const ScopedPageReadRule&) = delete;
  ScopedPageReadRule& operator=(const ScopedPageReadRule&) = delete;
};

}  // namespace quillora::testing
