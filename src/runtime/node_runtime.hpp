#pragma once
// The Node.js runtime beside the program: resources/nodejs-linux next to the executable
// (QUILLORA_NODE_RUNTIME_DIR replaces the folder). It is never looked up on PATH.
#include <filesystem>
#include <optional>
#include <string>

namespace quillora::node {

std::filesystem::path runtime_dir();
std::filesystem::path node_binary();
std::filesystem::path npm_binary();
std::filesystem::path npx_binary();
// The output of `node --version` (e.g. "v20.18.1"), or nothing when there is no runtime.
std::optional<std::string> node_version();

}  // namespace quillora::node
