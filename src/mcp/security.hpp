#pragma once
// Checks on what a server configuration may put into a child process: the npm package argument
// and the environment variables. Messages name the offending name, never a value.
#include <string_view>

#include "mcp/types.hpp"

namespace quillora::mcp {

Status validate_npm_package_name(std::string_view name);
bool is_valid_npm_name(std::string_view name);
bool is_valid_npm_name_part(std::string_view part);
Status validate_env_vars(const TextMap& env);

// The package argument of an npx configuration: args[0], or args[1] when args[0] is exactly "-y".
std::optional<std::string> npx_package_argument(const std::vector<std::string>& args);

}  // namespace quillora::mcp
