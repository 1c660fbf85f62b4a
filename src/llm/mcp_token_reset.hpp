#pragma once
// Throwing away the OAuth tokens that MCP servers keep as JSON files below <home>/.mcp, then
// connecting every desk's servers again so that each asks for a fresh sign-in.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "mcp/registry.hpp"

namespace quillora::llm {

inline constexpr const char* kTokenResetTarget = "quillora_tallisen::commands::settings";

// Deletes every regular file named *.json below `folder`, at any depth, appending each file name
// to `deleted` and counting it. Links are never followed nor deleted.
Status delete_token_files(const std::filesystem::path& folder, std::vector<std::string>& deleted, uint64_t& count);

// clear_mcp_oauth_tokens: the summary text for the page.
Task<Result<std::string>> clear_mcp_oauth_tokens(AppHandle app, std::shared_ptr<mcp::MCPRegistry> registry);

}  // namespace quillora::llm
