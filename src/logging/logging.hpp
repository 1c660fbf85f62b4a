/*
 * Callers pass names, ids and counts, while wording and level are fixed in the implementation.
 * Each call stands alone: the caller reports the stages of an event itself, such as connecting and
 * then connected or failed. Text arguments are formatted during the call, so views of temporaries
 * are fine.
 */
#pragma once
// Fixed, decorated log lines about MCP servers, conversations, desks and interactions, written with
// the target quillora_tallisen::logging::logging on behalf of their callers.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::logging {

// Log directives select by target prefix, so changing this text changes which directives apply to
// these lines.
inline constexpr const char* kHelperTarget = "quillora_tallisen::logging::logging";

// An empty count and a zero read the same in the output.
void log_mcp_server_connected(std::string_view server_name, int64_t server_id, std::optional<uint64_t> tools,
                              std::optional<uint64_t> resources, std::optional<uint64_t> prompts);
// The order matters, as both are plain integers: connected first, then tried.
void log_mcp_auto_connect_result(uint64_t connected, uint64_t tried);
void log_server_updated(std::string_view server_name, int64_t server_id);
// Each pair is a conversation id and its message count; count is printed as given, not taken from
// the list's size.
void log_conversations_loaded(std::string_view desk_id, uint64_t count,
                              const std::vector<std::pair<int64_t, int64_t>>& conversations);
void log_desk_switched(std::string_view desk_name, std::string_view desk_id, uint64_t conversations, int64_t messages);
// Leave tools_succeeded empty when the number is unknown, since zero is printed as a result.
void log_interaction_complete(int64_t rounds, uint32_t tools_executed, std::optional<uint64_t> tools_succeeded);

// One-line helpers.
void log_mcp_connecting(std::string_view name, std::string_view detail);
// Takes the id as text, where log_server_updated takes a number.
void log_mcp_disconnected(std::string_view name, std::string_view id);
void log_registry_removing_client(std::string_view key);
void log_registry_creating_client(std::string_view key);
void log_registry_looking_up(std::string_view name, std::string_view id);
void log_mcp_auto_connecting(uint64_t count, std::string_view desk_id);
void log_mcp_connection_failed(std::string_view name, std::string_view error);
void log_server_added(std::string_view name, std::string_view desk);
void log_server_deleted(std::string_view name, std::string_view id);
void log_tools_discovered(std::string_view server, uint64_t count);
void log_resources_discovered(std::string_view server, uint64_t count);
void log_prompts_discovered(std::string_view server, uint64_t count);
// kind: "tools", "resources" or "prompts".
void log_no_capabilities(std::string_view kind, std::string_view server);
void log_test_connection(std::string_view name);
void log_test_success(std::string_view name, uint64_t tools, uint64_t resources, uint64_t prompts);
void log_test_failed(std::string_view name, std::string_view error);

}  // namespace quillora::logging
