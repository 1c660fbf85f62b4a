#pragma once
// The one user message of each magic operation, built from the operation's context and, for the
// conversation kinds, from the conversation's stored items.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::magic {

// Stands in for the e-mail address of a user the system does not know.
inline constexpr const char* kUnknownUserEmail = "unknown@unknown.invalid";

// The prompt, or one error text ("Unknown magic operation type: X", "Missing data in context", ...).
// Blocking: the conversation kinds read the database.
Result<std::string> build_magic_prompt(std::string_view operation_type, const Json& context);

// "role: content" for the first ten messages that have both texts (the others still count).
std::vector<std::string> format_conversation_lines(const Json& messages);
// "- name: packageName" per server.
std::vector<std::string> format_mcp_server_lines(const Json& servers);

}  // namespace quillora::magic
