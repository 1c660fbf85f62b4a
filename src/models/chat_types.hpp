#pragma once
#include <string>
#include <vector>

#include "runtime/json.hpp"

namespace quillora::models {

// One tool call asked for by the model.
struct ToolCall {
  std::string id;
  std::string name;
  Json input;
};

}  // namespace quillora::models
