#pragma once
#include "runtime/result.hpp"

namespace quillora::mcp {
// Creates the npm cache and global folders of the Node.js runtime under the roaming folder.
Status initialize_npm_directories();
}
