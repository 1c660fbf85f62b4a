/*
 * Turns resource ids into what a model is sent: base64 blocks for raster images and PDFs, and
 * headed text for everything else that can be shown. Each id is looked up in the database, its row
 * is checked for type, availability and presence on disk, and its file type then picks the way it
 * is read. All results gather in one set, whose text parts and content blocks are separate lists
 * that each follow the order of the ids. A file that can't be used mostly leaves a short text part
 * saying so, and doesn't stop the others.
 */
#include "interaction/attachments.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/database.hpp"
#include "db/typed_columns.hpp"
#include "files/file_io.hpp"
#include "files/page_access.hpp"
#include "logging/log.hpp"
#include "logging/utf8.hpp"
#include "runtime/debug_text.hpp"
#include "runtime/json.hpp"
#include "vault/encoding.hpp"

namespace fs = std::filesystem;

namespace quillora::interaction {

namespace {
constexpr const char* kAttachmentsTarget = "quillora_tallisen::commands::llm_interaction";
// The column order is fixed by the row mapper, which reads these five columns by index from 0 to
// 4.
constexpr const char* kQuery = "SELECT name, resource_type, path, file_type, is_available FROM resources WHERE id = ?1";
constexpr size_t kNamesListed = 10;
// The header's word on a text file that is not UTF-8.
constexpr std::string_view kNotUtf8Note = "not UTF-8: unreadable bytes shown as \uFFFD";

std::string lower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<std::string> extension_of(std::string_view path) { return files::extension(files::file_name(path)); }

// The kind named in a data file's header, by its extension as written.
std::string data_kind(std::string_view path) {
  // The comparison is case sensitive, so data.csv is CSV data while DATA.CSV falls through to the
  // general name; a path without an extension does too.
  auto ext = extension_of(path);
  if (ext == "json") return "JSON data";
  if (ext == "csv") return "CSV data";
  if (ext == "tsv") return "TSV data";
  return "data file";
}

nlohmann::json base64_block(const char* type, std::string media_type, std::string_view bytes) {
  nlohmann::json source = {{"type", "base64"}, {"media_type", std::move(media_type)}, {"data", vault::base64_encode(bytes)}};
  return {{"type", type}, {"source", std::move(source)}};
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic, size_t offset = 0) {
  // The size test comes first because substr throws when the offset lies past the end. WEBP at
  // offset 8 needs at least 12 bytes.
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// Markup that is an SVG document: after an optional byte-order mark and white space it opens with
// a tag, and an <svg element follows somewhere.
bool looks_like_svg(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || bytes[first] != '<') return false;
  // The search starts at the first tag, so an XML declaration or a comment may stand before the
  // svg element. The match is case sensitive.
  return bytes.find("<svg", first) != std::string_view::npos;
}

// The whole file, read only where the page may have it read: what the model is sent follows the
// same rule as what a preview shows.
Result<std::string> read_attached(const std::string& path) {
  QT_TRY(files::Fd fd, files::open_for_page(path));
  std::string out;
  // The size limit and the deadline bound the read; passing either limit has to surface as an
  // error, since the callers treat a success as the whole file.
  QT_TRY_VOID(files::read_all(fd, out, files::max_file_bytes, files::read_deadline()));
  return out;
}

// The whole file as bytes; a failed read leaves its warn line and text part ("image", "PDF").
std::optional<std::string> read_binary(const AttachmentResourceRow& row, const std::string& path,
                                       std::string_view label, AttachmentSet& set) {
  auto bytes = read_attached(path);
  if (bytes) return std::move(*bytes);
  LOG_WARN(kAttachmentsTarget, "⚠️ Could not read {} file {}: {}", label, path, bytes.error());
  // The reason goes to the model as well as to the log, and callers just return on an empty
  // optional without adding a part of their own.
  set.text_parts.push_back(fmt::format("--- File: {} ({} could not be read: {}) ---", row.name, label, bytes.error()));
  return std::nullopt;
}

void add_image(const AttachmentResourceRow& row, const std::string& path, AttachmentSet& set) {
  auto bytes = read_binary(row, path, "image", set);
  if (!bytes) return;
  ImageContent content = classify_image(*bytes, path);
  switch (content.kind) {
    case ImageContent::Kind::Raster:
      // For a raster image the detail is the media type found from the bytes, so the block's type
      // doesn't depend on the file's extension.
      set.content_blocks.push_back(base64_block("image", std::move(content.detail), *bytes));
      LOG_DEBUG(kAttachmentsTarget, "Added image: {} ({})", row.name, path);
      return;
    case ImageContent::Kind::Svg:
      // The providers take no vector images; the markup itself tells the model what it shows.
      if (!is_valid_utf8(*bytes)) {
        // Unlike a text file, SVG markup that isn't UTF-8 is not decoded with replacement
        // characters; it is reported as unreadable.
        LOG_WARN(kAttachmentsTarget, "⚠️ Could not read image file {}: {}", path, files::invalid_utf8_text);
        set.text_parts.push_back(
            fmt::format("--- File: {} (image could not be read: {}) ---", row.name, files::invalid_utf8_text));
        return;
      }
      set.text_parts.push_back(fmt::format("--- File: {} (SVG image) ---\n{}", row.name, *bytes));
      LOG_DEBUG(kAttachmentsTarget, "Added SVG image as text: {} ({})", row.name, path);
      return;
    case ImageContent::Kind::Unsupported:
      LOG_WARN(kAttachmentsTarget, "⚠️ Image format not supported: {} ({})", path, content.detail);
      set.text_parts.push_back(fmt::format("--- File: {} (image format not supported: {}) ---", row.name, content.detail));
      return;
  }
}

void add_pdf(const AttachmentResourceRow& row, const std::string& path, AttachmentSet& set) {
  auto bytes = read_binary(row, path, "PDF", set);
  if (!bytes) return;
  set.content_blocks.push_back(base64_block("document", "application/pdf", *bytes));
  LOG_DEBUG(kAttachmentsTarget, "Added PDF document: {} ({})", row.name, path);
}

// A text or data file inlined under its header; `kind` is written after the name when present.
// Content that is not UTF-8 goes as the page's preview shows it: read by the page's decoder, each
// undecodable piece a replacement character, and the header says so.
void add_text(const AttachmentResourceRow& row, const std::string& path, std::optional<std::string> kind,
              AttachmentSet& set) {
  // The label serves the log lines only; the header the model sees is built from the kind and the
  // notes.
  const char* label = kind ? "data" : "text";
  auto text = read_attached(path);
  if (!text) {
    LOG_WARN(kAttachmentsTarget, "⚠️ Could not read {} file {}: {}", label, path, text.error());
    set.text_parts.push_back(fmt::format("--- File: {} (could not be read: {}) ---", row.name, text.error()));
    return;
  }
  // Notes are joined in this order, so a CSV file with bad bytes gets a header with CSV data first
  // and the UTF-8 remark after a comma.
  std::vector<std::string> notes;
  if (kind) notes.push_back(*kind);
  if (!is_valid_utf8(*text)) {
    LOG_WARN(kAttachmentsTarget, "⚠️ {} file {} is not UTF-8; sent with replacement characters", label, path);
    std::string_view bytes = *text;
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);  // as the page's decoder drops it
    *text = decode_utf8_replacing(bytes);
    notes.emplace_back(kNotUtf8Note);
  }
  LOG_DEBUG(kAttachmentsTarget, "Loaded {} file: {} ({})", label, row.name, path);
  if (notes.empty()) set.text_parts.push_back(fmt::format("--- File: {} ---\n{}", row.name, *text));
  else set.text_parts.push_back(fmt::format("--- File: {} ({}) ---\n{}", row.name, fmt::join(notes, ", "), *text));
}

void log_attached_names(const std::vector<std::string>& names) {
  if (names.empty()) return;
  LOG_INFO(kAttachmentsTarget, "📎 Attached resources ({}):", names.size());
  for (size_t i = 0; i < names.size() && i < kNamesListed; ++i) LOG_INFO(kAttachmentsTarget, "  └─ {}", names[i]);
  // With 13 names the first ten are listed and this line reports 3 more; with exactly ten it is
  // left out.
  if (names.size() > kNamesListed) LOG_INFO(kAttachmentsTarget, "  └─ ... and {} more", names.size() - kNamesListed);
}
}  // namespace

ImageContent classify_image(std::string_view bytes, std::string_view path) {
  using Kind = ImageContent::Kind;
  // Content signatures are tested before the extension, so PNG bytes in a file named logo.svg are
  // still sent as a PNG image.
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n")) return {Kind::Raster, "image/png"};
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return {Kind::Raster, "image/gif"};
  // RIFF is a container shared with formats such as WAV, so the WEBP mark after the four size
  // bytes is needed too.
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return {Kind::Raster, "image/webp"};
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return {Kind::Raster, "image/jpeg"};
  auto ext = extension_of(path);
  // This stands after the raster signatures but before the unsupported ones: a file with the svg
  // extension is taken as SVG even if it begins with BM. The extension is compared without regard
  // to case.
  if ((ext && lower(*ext) == "svg") || looks_like_svg(bytes)) return {Kind::Svg, ""};
  if (starts_with_bytes(bytes, "BM")) return {Kind::Unsupported, "BMP"};
  // The explicit length of 4 keeps the NUL byte in the signature; built from the bare literal, the
  // view would end at it. The two forms are TIFF's little-endian and big-endian headers.
  if (starts_with_bytes(bytes, std::string_view("II*\0", 4)) || starts_with_bytes(bytes, std::string_view("MM\0*", 4)))
    return {Kind::Unsupported, "TIFF"};
  if (starts_with_bytes(bytes, std::string_view("\0\0\1\0", 4))) return {Kind::Unsupported, "ICO"};
  // The box type stands at bytes 4 to 7 and the major brand at 8 to 11, so 12 bytes are required
  // before the brand is compared.
  if (starts_with_bytes(bytes, "ftyp", 4) && bytes.size() >= 12) {
    std::string_view brand = bytes.substr(8, 4);
    if (brand == "avif" || brand == "avis") return {Kind::Unsupported, "AVIF"};
    for (std::string_view b : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (brand == b) return {Kind::Unsupported, "HEIC"};
  }
  return {Kind::Unsupported, "unrecognised image data"};
}

// Path and file type may be absent and stay empty optionals; an error in reading a column fails
// the whole row, which the loader then skips.
Result<AttachmentResourceRow> map_attachment_resource_row(const db::Statement& st) {
  AttachmentResourceRow row;
  QT_TRY(row.name, db::text_column(st, 0, "name"));
  QT_TRY(row.resource_type, db::text_column(st, 1, "resource_type"));
  QT_TRY(row.path, db::optional_text_column(st, 2, "path"));
  QT_TRY(row.file_type, db::optional_text_column(st, 3, "file_type"));
  QT_TRY(row.is_available, db::bool_column(st, 4, "is_available"));
  return row;
}

void add_attachment(const AttachmentResourceRow& row, AttachmentSet& set) {
  // Recorded before the checks, so the logged list also names resources that are skipped or
  // unreadable below.
  set.attached_names.push_back(row.name);
  LOG_DEBUG(kAttachmentsTarget, "Found resource: name={}, type={}, path={}, file_type={}", row.name, row.resource_type,
            optional_debug(row.path), optional_debug(row.file_type));
  // A resource of another type leaves nothing for the model, in contrast to an unavailable or
  // missing file, which leaves a note.
  if (row.resource_type != "file_path") {
    LOG_WARN(kAttachmentsTarget, "⚠️ Resource type '{}' is not 'file_path', skipping", row.resource_type);
    return;
  }
  if (!row.is_available) {
    LOG_WARN(kAttachmentsTarget, "⚠️ File no longer available: {}", row.name);
    set.text_parts.push_back(fmt::format("--- File: {} ---\n[File no longer available at original location]", row.name));
    return;
  }
  if (!row.path) return;
  const std::string& path = *row.path;
  std::error_code ec;
  // Any status error counts as not found, so a file behind a directory that may not be searched
  // gets the same note as a deleted one.
  if (fs::status(path, ec).type() == fs::file_type::not_found || ec) {
    LOG_WARN(kAttachmentsTarget, "⚠️ File not found: {}", path);
    set.text_parts.push_back(fmt::format("--- File: {} ---\n[File not found]", row.name));
    return;
  }
  // An optional compared with a literal is unequal when empty, so a row without a file type ends
  // in the last branch and is described as a binary file.
  const auto& type = row.file_type;
  if (type == "image") {
    add_image(row, path, set);
  } else if (type == "text") {
    add_text(row, path, std::nullopt, set);
  } else if (type == "pdf") {
    add_pdf(row, path, set);
  } else if (type == "data") {
    add_text(row, path, data_kind(path), set);
  } else {
    LOG_DEBUG(kAttachmentsTarget, "Binary file: {} ({})", row.name, path);
    set.text_parts.push_back(fmt::format("--- File: {} ---\n[Binary file - cannot display content]", row.name));
  }
}

Result<AttachmentSet> load_attachments(AppContext&, const std::vector<std::string>& resource_ids) {
  AttachmentSet set;
  // Ids are taken as given: one listed twice is looked up and attached twice.
  for (const auto& id : resource_ids) {
    // Failing to find or open the database ends the whole load with an error, while a failed
    // lookup of one resource only skips that id.
    QT_TRY(auto path, db::get_database_path());
    QT_TRY(db::Connection conn, db::sqlite_open_connection(path));
    LOG_DEBUG(kAttachmentsTarget, "Looking for resource with ID: {}", id);
    // The lambda catches the early returns of the QT_TRY macros, so a failed query becomes the
    // error of this row rather than of the whole function.
    auto row = [&]() -> Result<AttachmentResourceRow> {
      QT_TRY(auto st, conn.prepare(kQuery));
      st.bind(1, id);
      QT_TRY_VOID(db::first_row(st));
      return map_attachment_resource_row(st);
    }();
    if (!row) {
      LOG_WARN(kAttachmentsTarget, "⚠️ Resource not found in database: {} - Error: {}", id, row.error());
      continue;
    }
    add_attachment(*row, set);
  }
  log_attached_names(set.attached_names);
  return set;
}

}  // namespace quillora::interaction
