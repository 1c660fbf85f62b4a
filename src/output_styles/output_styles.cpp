/*
 * Finds Markdown style files in a folder below the working directory and turns their text into
 * records. Listing and loading share one parser, but listing keeps just the summary fields and
 * skips a file that does not parse, while loading passes that failure on. A file name from a
 * caller is checked before it is joined to the folder. No state is kept between calls, so a change
 * of working directory changes where the next call looks.
 */
#include "output_styles/output_styles.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files/file_io.hpp"
#include "logging/log.hpp"

namespace fs = std::filesystem;

namespace quillora::output_styles {

namespace {
constexpr const char* kTarget = "quillora_tallisen::commands::output_styles";
constexpr std::string_view kMark = "---";
constexpr std::string_view kSpace = " \t\n\r\f\v";

// The result is a view into the caller's buffer and must not outlive it. For "  ab " the first and
// last kept positions are 2 and 3, giving a length of 3 - 2 + 1 = 2; blank input gives an empty
// view.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}
}  // namespace

Json OutputStyle::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = description;
  j["content"] = content;
  j["filename"] = filename;
  return j;
}

Json OutputStyleSummary::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = description;
  j["filename"] = filename;
  return j;
}

Result<fs::path> get_output_styles_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail("Failed to get current directory: " + files::error_text(ec));
  return cwd / "output-styles";
}

Result<OutputStyle> parse_output_style(std::string_view text, const std::string& filename) {
  size_t first = text.find(kMark);
  // A missing first mark is passed on as npos, so one check covers both marks. The second search
  // starts behind the first mark, so the two cannot overlap.
  size_t second = first == std::string_view::npos ? first : text.find(kMark, first + kMark.size());
  if (second == std::string_view::npos) return fail(std::string("Invalid output style file format: missing frontmatter"));
  // In "---\nname: A\n---\nHi" the marks are at 0 and 12: the header is the 9 characters from 3,
  // trimmed to "name: A", and the body starts at 15, trimmed to "Hi".
  std::string_view header = trim(text.substr(first + kMark.size(), second - first - kMark.size()));
  std::string_view body = trim(text.substr(second + kMark.size()));

  std::optional<std::string> name;
  std::string description;
  while (!header.empty()) {
    size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    // The last line has no newline; emptying the header then ends the loop.
    header = nl == std::string_view::npos ? std::string_view{} : header.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The key must start the line in this exact case. A repeated key overwrites the earlier value,
    // and lines with other keys are ignored.
    if (line.starts_with("name:")) name = std::string(trim(line.substr(5)));
    else if (line.starts_with("description:")) description = std::string(trim(line.substr(12)));
  }
  // An empty name passes, since only a missing key leaves the optional unset; a missing
  // description stays empty.
  if (!name) return fail(std::string("Output style file missing 'name' field"));
  return OutputStyle{std::move(*name), std::move(description), std::string(body), filename};
}

std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.native()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

Result<std::vector<OutputStyleSummary>> list_output_styles() {
  LOG_INFO(kTarget, "📋 [OutputStyles] Listing available output styles");
  QT_TRY(fs::path dir, get_output_styles_dir());
  LOG_INFO(kTarget, "🔍 [OutputStyles] Looking for styles in: {}", quoted(dir));
  std::error_code ec;
  // A missing folder means no styles rather than a failure, and so does an existence check that
  // itself fails.
  if (!fs::exists(dir, ec)) {
    LOG_WARN(kTarget, "⚠️ [OutputStyles] Output styles directory not found");
    return std::vector<OutputStyleSummary>{};
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("Failed to read output styles directory: " + files::error_text(ec));
  std::vector<OutputStyleSummary> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("Failed to read directory entry: " + files::error_text(ec));
    const fs::path& path = it->path();
    std::string entry_name = path.filename().native();
    auto ext = files::extension(entry_name);
    if (!ext || *ext != "md") continue;
    std::string filename = is_valid_utf8(entry_name) ? entry_name : "unknown.md";
    auto text = files::read_text(path);
    // Unlike a file that does not parse, one that cannot be read ends the whole listing.
    if (!text) return fail("Failed to read file " + quoted(path) + ": " + text.error());
    auto style = parse_output_style(*text, filename);
    if (!style) {
      LOG_WARN(kTarget, "⚠️ [OutputStyles] Failed to parse {}: {}", quoted(path), style.error());
      continue;
    }
    LOG_INFO(kTarget, "✅ [OutputStyles] Found style: {}", style->name);
    out.push_back(OutputStyleSummary{std::move(style->name), std::move(style->description), std::move(filename)});
  }
  // A failed increment turns the iterator into the end iterator, which stops the loop, so the
  // error has to be checked again here.
  if (ec) return fail("Failed to read directory entry: " + files::error_text(ec));
  LOG_INFO(kTarget, "✅ [OutputStyles] Found {} output styles", out.size());
  return out;
}

Result<OutputStyle> get_output_style(const std::string& filename) {
  LOG_INFO(kTarget, "📖 [OutputStyles] Loading output style: {}", filename);
  // Only a plain name directly inside the folder: no parent steps, separators, drive or stream
  // parts, and no empty name or embedded NUL (which would cut the path short).
  if (!is_plain_file_name(filename)) return fail(std::string("Invalid filename"));
  QT_TRY(fs::path dir, get_output_styles_dir());
  fs::path path = dir / filename;
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail("Output style file not found: " + filename);
  auto text = files::read_text(path);
  if (!text) return fail("Failed to read output style file: " + text.error());
  QT_TRY(auto style, parse_output_style(*text, filename));
  LOG_INFO(kTarget, "✅ [OutputStyles] Loaded output style: {}", style.name);
  return style;
}

}  // namespace quillora::output_styles
