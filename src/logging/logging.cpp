/*
 * Turns events of MCP servers, desks and conversations into log lines, under one shared target. A
 * function usually writes its headline at info, warn or error and puts ids or further detail on
 * debug lines that start with "└─". The LOG_ macros check the level before they format, so a
 * disabled line costs no formatting. The functions keep no data between calls beyond the level
 * cached at each macro's call site.
 */
#include "logging/logging.hpp"

#include <string>

#include "logging/log.hpp"

namespace quillora::logging {

namespace {
// Has to stay a constant: the static cache in each LOG_ macro stores a level without the target it
// was looked up for.
constexpr const char* T = kHelperTarget;
// An empty optional and a zero both count as absent; the test for a value comes first, so an empty
// one is not dereferenced.
bool present(std::optional<uint64_t> n) { return n && *n != 0; }
}  // namespace

// With tools = 3, resources = 0 and prompts empty, the headline ends in ", 3 tools", and the debug
// lines report no resources and no prompts.
void log_mcp_server_connected(std::string_view server_name, int64_t server_id, std::optional<uint64_t> tools,
                              std::optional<uint64_t> resources, std::optional<uint64_t> prompts) {
  // The line is built in pieces, so the level is asked once up front; otherwise the pieces would
  // be formatted even with info off.
  if (log::enabled(log::Level::Info, T)) {
    std::string line = fmt::format("🔌 [MCP] Connected: {}", server_name);
    if (present(tools)) line += fmt::format(", {} tools", *tools);
    if (present(resources)) line += fmt::format(", {} resources", *resources);
    if (present(prompts)) line += fmt::format(", {} prompts", *prompts);
    // Handed over as a finished message: as the format string of LOG_INFO, braces in a server name
    // would be read as replacement fields.
    log::write(log::Level::Info, T, line);
  }
  if (!present(tools)) LOG_DEBUG(T, "  └─ No tools available for {}", server_name);
  if (!present(resources)) LOG_DEBUG(T, "  └─ No resources available for {}", server_name);
  if (!present(prompts)) LOG_DEBUG(T, "  └─ No prompts available for {}", server_name);
  LOG_DEBUG(T, "  └─ Server ID: {}", server_id);
}

// 3 of 3 is logged at info, 2 of 3 as a warning; 0 of 0 is equal too and so counts as complete.
void log_mcp_auto_connect_result(uint64_t connected, uint64_t tried) {
  if (connected == tried)
    LOG_INFO(T, "✅ [MCP] Auto-connection complete: {}/{} servers connected", connected, tried);
  else
    LOG_WARN(T, "⚠️ [MCP] Auto-connection partial: {}/{} servers connected", connected, tried);
}

void log_server_updated(std::string_view name, int64_t id) { LOG_INFO(T, "📝 [Server] Updated: {} (ID: {})", name, id); }

void log_conversations_loaded(std::string_view desk_id, uint64_t count,
                              const std::vector<std::pair<int64_t, int64_t>>& conversations) {
  LOG_INFO(T, "📂 [DB] Loaded {} conversations for {}", count, desk_id);
  // Spares the walk through a long list when none of its lines would be written.
  if (!log::enabled(log::Level::Debug, T)) return;
  for (const auto& [id, messages] : conversations) LOG_DEBUG(T, "  └─ Conversation {} has {} messages", id, messages);
}

void log_desk_switched(std::string_view desk_name, std::string_view desk_id, uint64_t conversations, int64_t messages) {
  LOG_INFO(T, "🏢 Switched to \"{}\" ({} conversations, {} messages)", desk_name, conversations, messages);
  LOG_DEBUG(T, "  └─ Desk ID: {}", desk_id);
}

// Tests whether a value is there, not whether it is zero: 0 succeeded of 4 gives "0/4 tools
// succeeded", an empty optional "4 tools executed".
void log_interaction_complete(int64_t rounds, uint32_t tools_executed, std::optional<uint64_t> tools_succeeded) {
  if (tools_succeeded)
    LOG_INFO(T, "⚡ Interaction complete: {} rounds, {}/{} tools succeeded", rounds, *tools_succeeded, tools_executed);
  else
    LOG_INFO(T, "⚡ Interaction complete: {} rounds, {} tools executed", rounds, tools_executed);
}

void log_mcp_connecting(std::string_view name, std::string_view detail) { LOG_INFO(T, "🔄 [MCP] Connecting: {} ({})", name, detail); }
void log_mcp_disconnected(std::string_view name, std::string_view id) { LOG_INFO(T, "🔴 [MCP] Disconnected: {} (ID: {})", name, id); }
void log_registry_removing_client(std::string_view key) { LOG_DEBUG(T, "🗂️ [Registry] Removing disconnected client: {}", key); }
void log_registry_creating_client(std::string_view key) { LOG_DEBUG(T, "🗂️ [Registry] Creating new client for: {}", key); }
void log_registry_looking_up(std::string_view name, std::string_view id) {
  LOG_DEBUG(T, "🗂️ [Registry] Looking up server: {} (ID: {})", name, id);
}
void log_mcp_auto_connecting(uint64_t count, std::string_view desk_id) {
  LOG_INFO(T, "⚡ [MCP] Auto-connecting {} servers for desk: {}", count, desk_id);
}
// The error text goes in unaltered; masking held secrets and escaping control characters is left
// to log::write.
void log_mcp_connection_failed(std::string_view name, std::string_view error) {
  LOG_ERROR(T, "❌ [MCP] Connection failed: {} - {}", name, error);
}
void log_server_added(std::string_view name, std::string_view desk) { LOG_INFO(T, "➕ [Server] Added: {} to desk: {}", name, desk); }
void log_server_deleted(std::string_view name, std::string_view id) { LOG_INFO(T, "🗑️ [Server] Deleted: {} (ID: {})", name, id); }
void log_tools_discovered(std::string_view s, uint64_t n) { LOG_INFO(T, "🔧 [MCP] Tools discovered: {} ({} tools)", s, n); }
void log_resources_discovered(std::string_view s, uint64_t n) {
  LOG_INFO(T, "📋 [MCP] Resources discovered: {} ({} resources)", s, n);
}
void log_prompts_discovered(std::string_view s, uint64_t n) { LOG_INFO(T, "💬 [MCP] Prompts discovered: {} ({} prompts)", s, n); }
void log_no_capabilities(std::string_view kind, std::string_view server) { LOG_WARN(T, "⚠️ [MCP] No {} available: {}", kind, server); }
void log_test_connection(std::string_view name) { LOG_INFO(T, "🧪 [Test] Testing connection: {}", name); }
// Zero counts are printed here, unlike in log_mcp_server_connected.
void log_test_success(std::string_view name, uint64_t tools, uint64_t resources, uint64_t prompts) {
  LOG_INFO(T, "✅ [Test] Connection successful: {} | 🔧 {} tools | 📋 {} resources | 💬 {} prompts", name, tools, resources,
           prompts);
}
void log_test_failed(std::string_view name, std::string_view error) { LOG_ERROR(T, "❌ [Test] Connection failed: {} - {}", name, error); }

}  // namespace quillora::logging
