#include "llm/client.hpp"

namespace quillora::llm {

Json ToolResultBlock::to_block() const {
  std::string text;
  if (result) {
    try {
      text = result->dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
      text = "Failed to serialize result";
    }
  } else if (error) {
    text = *error;
  } else {
    text = "No result data";
  }
  Json block = Json::object();
  block["content"] = Json::array({Json{{"text", std::move(text)}, {"type", "text"}}});
  block["is_error"] = error.has_value();
  block["tool_use_id"] = tool_use_id;
  block["type"] = "tool_result";
  return block;
}

}  // namespace quillora::llm
