#pragma once
// The files attached to a user's message: text parts appended to the message, image and PDF blocks
// sent beside it, and the names the interaction logs as attached.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quillora {
class AppContext;
}

namespace quillora::db {
class Statement;
}

namespace quillora::interaction {

// One row of the resources table as read for an attachment.
struct AttachmentResourceRow {
  std::string name;
  std::string resource_type;
  std::optional<std::string> path;
  std::optional<std::string> file_type;
  bool is_available = false;
};

struct AttachmentSet {
  std::vector<std::string> text_parts;
  std::vector<nlohmann::json> content_blocks;
  std::vector<std::string> attached_names;
};

// Loads the attachments in the order of the ids. Only a failure to open the database is an error;
// every problem with a single file becomes a log line and, where it matters, a text part.
Result<AttachmentSet> load_attachments(AppContext& app, const std::vector<std::string>& resource_ids);

// Reads columns 0 to 4 (name, resource_type, path, file_type, is_available) of the current row; a
// value of another storage class is the column reader's error.
Result<AttachmentResourceRow> map_attachment_resource_row(const db::Statement& st);

// Adds what one found row contributes to the set: its name, then a text part or a content block
// (or nothing) depending on its type, availability and file.
void add_attachment(const AttachmentResourceRow& row, AttachmentSet& set);

// What an image file's content is, judged from its bytes (and, for SVG, its extension).
struct ImageContent {
  enum class Kind { Raster, Svg, Unsupported };
  Kind kind = Kind::Unsupported;
  // Raster: the media type ("image/png", "image/gif", "image/webp", "image/jpeg");
  // Unsupported: the format's name ("BMP", "TIFF", ...) or "unrecognised image data".
  std::string detail;
};
ImageContent classify_image(std::string_view bytes, std::string_view path);

}  // namespace quillora::interaction
