#pragma once
// Output styles: Markdown files with a small "---" header in the folder "output-styles" of the
// working directory. Read afresh at every call; never written.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::output_styles {

struct OutputStyle {
  std::string name;
  std::string description;
  std::string content;
  std::string filename;
  Json to_json() const;
};

struct OutputStyleSummary {
  std::string name;
  std::string description;
  std::string filename;
  Json to_json() const;
};

// The working directory joined with "output-styles".
Result<std::filesystem::path> get_output_styles_dir();
// Splits a style file into its header and body and reads the header's name and description.
Result<OutputStyle> parse_output_style(std::string_view text, const std::string& filename);
// A path in double quotes with backslashes and quotes escaped, as log lines and errors show it.
std::string quoted(const std::filesystem::path& p);
// Whether a name is a plain file name directly inside the folder.
bool is_plain_file_name(std::string_view name);

Result<std::vector<OutputStyleSummary>> list_output_styles();
Result<OutputStyle> get_output_style(const std::string& filename);

}  // namespace quillora::output_styles
