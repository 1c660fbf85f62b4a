#pragma once
// The files attached to a user's message: text parts appended to the message, image and PDF blocks
// sent beside it, and the names the interaction logs as attached.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quillora {
class AppContext;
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

}  // namespace quillora::interaction
