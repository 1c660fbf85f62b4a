#include "interaction/attachments.hpp"

namespace quillora::interaction {

// Placeholder until attached files are read: nothing is attached.
Result<AttachmentSet> load_attachments(AppContext&, const std::vector<std::string>&) {
  return AttachmentSet{};
}

}  // namespace quillora::interaction
