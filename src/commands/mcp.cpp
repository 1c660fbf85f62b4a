// The MCP commands: a desk's stored servers, their connections, and the live servers' statuses,
// capabilities, resources, prompts and tools.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "logging/log.hpp"
#include "mcp/connections.hpp"
#include "mcp/registry.hpp"
#include "mcp/server_records.hpp"

namespace quillora::commands {

namespace {

// Connects the page's MCP commands to the stored server records and to the shared registry of live
// servers. Handlers read their arguments first, in order, so a bad argument stops the command
// before any record or connection is touched. Commands on live servers then take the registry and
// await it, and small helpers turn typed results into JSON or pass the error on. The work is split
// into four registration groups, joined at the end. This constant is the log target of the tool
// command that logs its progress.
constexpr const char* T = "quillora_tallisen::commands::mcp";

using mcp::MCPRegistry;
using Registry = std::shared_ptr<MCPRegistry>;

// Gives a shared_ptr, so a coroutine that keeps it in a local holds the registry alive across its
// awaits, even if other owners let go meanwhile.
Result<Registry> registry_arg(const Invocation& inv) { return inv.state<MCPRegistry>("mcpRegistry"); }
// A configuration gives each field once: a repeated one is refused, not read as its last value.
Result<mcp::MCPServerConfig> config_arg(const Invocation& inv) {
  // The check comes before parsing because a parsed object can no longer show that a key came
  // twice. With {"name": "a", "name": "b"} the answer is an error naming the field `name`, and
  // from_json is not reached.
  if (auto name = inv.repeated_member("config")) return fail(inv.value_error("config", "duplicate field `" + *name + "`"));
  return inv.required("config", mcp::MCPServerConfig::from_json);
}

// Inside these two templates T is the type parameter and hides the log target constant of the same
// name, so a LOG call using T would not compile here.
template <typename T>
Result<Json> json_of(Result<T> r) {
  if (!r) return fail(r.error());
  return r->to_json();
}
template <typename T>
Result<Json> json_list_of(Result<std::vector<T>> r) {
  // Only a failed result takes this path; an empty vector is a success and goes on to the list
  // conversion.
  if (!r) return fail(r.error());
  return mcp::to_json_list(*r);
}

// The stored-record commands read serverId as an integer, while the connection, query and call
// commands read it as text. A caller has to send the form that its command expects.
void register_record_commands(CommandTable& t) {
  t.add_async("mcp_add_server", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    QT_TRY(auto config, config_arg(inv));
    return json_of(mcp::add_server(desk_id, config));
  });
  t.add_async_coroutine("mcp_update_server", [](const Invocation& inv) -> Task<Result<Json>> {
    // The record is addressed by its id alone; no desk id is read for an update, unlike for a
    // delete.
    QT_CO_TRY(auto server_id, inv.integer("serverId"));
    QT_CO_TRY(auto config, config_arg(inv));
    QT_CO_TRY(auto registry, registry_arg(inv));
    co_return json_of(co_await mcp::update_server(registry, inv.app(), server_id, std::move(config)));
  });
  t.add_async_coroutine("mcp_delete_server", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto server_id, inv.integer("serverId"));
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The live registry goes along with the delete, as it does with the update, so that call can
    // reach running connections as well as the stored record.
    auto deleted = co_await mcp::delete_server(registry, inv.app(), server_id, std::move(desk_id));
    if (!deleted) co_return fail(deleted.error());
    co_return null_answer();
  });
  t.add_async("mcp_list_servers", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    return json_list_of(mcp::list_servers(desk_id));
  });
  t.add_async("mcp_log_error", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto desk_id, inv.text("deskId"));
    // A server id and a stack trace are optional here, so an error that belongs to no known server
    // can still be logged; the other three arguments are required.
    QT_TRY(auto server_id, inv.optional_integer("serverId"));
    QT_TRY(auto error_type, inv.text("errorType"));
    QT_TRY(auto error_message, inv.text("errorMessage"));
    QT_TRY(auto stack_trace, inv.optional_text("stackTrace"));
    QT_TRY_VOID(mcp::log_mcp_error(desk_id, server_id, error_type, error_message, stack_trace));
    return null_answer();
  });
}

// These handlers are coroutines whose lambdas capture nothing, so no closure needs to outlive a
// suspension. The Invocation is held by reference, though, and must live until the handler last
// uses it.
void register_connection_commands(CommandTable& t) {
  t.add_async_coroutine("mcp_connect_server", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto server_id, inv.text("serverId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The desk and server ids are locals of the coroutine frame, so they stay valid for the
    // awaited call even while this handler is suspended.
    co_return json_of(co_await mcp::connect_desk_server(inv.app(), registry, desk_id, server_id));
  });
  t.add_async_coroutine("mcp_auto_connect_desk_servers", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The await happens inside the macro's expression: a failure ends the command with that error,
    // and otherwise the unwrapped names become the answer.
    QT_CO_TRY(auto names, co_await mcp::auto_connect_desk_servers(inv.app(), registry, desk_id));
    co_return Json(names);
  });
  t.add_async_coroutine("mcp_disconnect_server", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto server_id, inv.text("serverId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // No outcome is read from the disconnect, so null is answered as soon as the await finishes.
    co_await registry->disconnect_server(desk_id, server_id, inv.app());
    co_return null_answer();
  });
  t.add_async_coroutine("mcp_test_connection", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto config, config_arg(inv));
    // The lookup still has an effect: if the registry cannot be had, the command fails before the
    // connection is tested. The cast to void below only keeps the compiler from warning about the
    // unused variable.
    QT_CO_TRY(auto registry, registry_arg(inv));  // handed over, left alone
    (void)registry;
    // The test works from the configuration sent with the call, so neither a desk id nor a server
    // id is needed.
    co_return json_of(co_await mcp::test_connection(std::move(config)));
  });
}

void register_query_commands(CommandTable& t) {
  t.add_async_coroutine("mcp_get_all_server_statuses", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    co_return mcp::to_json(co_await registry->get_desk_status_map(desk_id));
  });
  t.add_async_coroutine("mcp_get_server_capabilities", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto server_id, inv.text("serverId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The map is kept in a local because the iterator below points into it; searching a temporary
    // map would leave the iterator dangling.
    auto statuses = co_await registry->get_desk_status_map(desk_id);
    auto it = statuses.find(server_id);
    // Two different failures are kept apart: an id that is not in the desk's status map, and a
    // server that is in the map but has no capabilities recorded.
    if (it == statuses.end()) co_return fail("Server not found");
    if (!it->second.capabilities) co_return fail("No capabilities found for server");
    co_return it->second.capabilities->to_json();
  });
  t.add_async_coroutine("mcp_get_desk_capabilities", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    co_return json_of(co_await registry->get_desk_capabilities(desk_id));
  });
  t.add_async_coroutine("mcp_get_status", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The parentheses are required: member access binds tighter than co_await, so without them
    // to_json would be called on the awaitable, not on the summary.
    co_return (co_await registry->get_desk_status_summary(desk_id)).to_json();
  });
  t.add_async_coroutine("mcp_list_tools", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The element type is deduced from the returned vector, which lets tools, resources and
    // prompts share the same helper.
    co_return json_list_of(co_await registry->list_tools(desk_id));
  });
  t.add_async_coroutine("mcp_list_resources", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    co_return json_list_of(co_await registry->list_resources(desk_id));
  });
  t.add_async_coroutine("mcp_list_prompts", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    co_return json_list_of(co_await registry->list_prompts(desk_id));
  });
}

// Resources, prompts and tools each come in two forms here: one where the caller names the server,
// and one where the server is worked out from the desk and the uri or name.
void register_call_commands(CommandTable& t) {
  t.add_async_coroutine("mcp_get_server_resource", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto server_id, inv.text("serverId"));
    QT_CO_TRY(auto uri, inv.text("uri"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    co_return plain(co_await registry->read_resource(desk_id, server_id, uri));
  });
  // The first connected server of the desk that lists the resource answers.
  t.add_async_coroutine("mcp_get_resource", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto uri, inv.text("uri"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // This lookup must finish before the read, since it supplies the server id that the read
    // needs.
    auto server_id = co_await mcp::server_with_resource(registry, desk_id, uri);
    co_return plain(co_await registry->read_resource(desk_id, server_id, uri));
  });
  t.add_async_coroutine("mcp_get_server_prompt", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto server_id, inv.text("serverId"));
    QT_CO_TRY(auto name, inv.text("name"));
    QT_CO_TRY(auto arguments, inv.json_value("arguments"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The arguments are moved into the call as they are, with no check of their content here; this
    // handler must not use them afterwards.
    co_return plain(co_await registry->get_prompt(desk_id, server_id, name, std::move(arguments)));
  });
  t.add_async_coroutine("mcp_get_prompt", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto name, inv.text("name"));
    QT_CO_TRY(auto arguments, inv.json_value("arguments"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The name serves twice, for finding the server and for fetching the prompt, so it is not
    // moved.
    auto server_id = co_await mcp::server_with_prompt(registry, desk_id, name);
    co_return plain(co_await registry->get_prompt(desk_id, server_id, name, std::move(arguments)));
  });
  t.add_async_coroutine("mcp_call_server_tool", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto server_id, inv.text("serverId"));
    QT_CO_TRY(auto tool_name, inv.text("toolName"));
    QT_CO_TRY(auto arguments, inv.json_value("arguments"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    // The tool is looked for on the named server only, without the desk-wide resolution that
    // mcp_call_tool uses.
    co_return plain(co_await registry->call_server_tool(desk_id, server_id, tool_name, std::move(arguments)));
  });
  // Every tool name, dotted or not, is resolved through the desk's tool index.
  t.add_async_coroutine("mcp_call_tool", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto tool_name, inv.text("toolName"));
    QT_CO_TRY(auto arguments, inv.json_value("arguments"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    co_return plain(co_await registry->call_tool(desk_id, tool_name, std::move(arguments)));
  });
  // Takes the same registry path as mcp_call_tool, but reads its input from "parameters" where
  // that one reads "arguments", logs the start and the outcome, and words its errors differently.
  t.add_async_coroutine("execute_mcp_tool", [](const Invocation& inv) -> Task<Result<Json>> {
    QT_CO_TRY(auto desk_id, inv.text("deskId"));
    QT_CO_TRY(auto tool_name, inv.text("toolName"));
    QT_CO_TRY(auto parameters, inv.json_value("parameters"));
    QT_CO_TRY(auto registry, registry_arg(inv));
    LOG_INFO(T, "🔧 [Dashboard] Executing tool '{}' for desk {}", tool_name, desk_id);
    auto r = co_await registry->call_tool(desk_id, tool_name, std::move(parameters));
    // Tested by hand and not with QT_CO_TRY, because the failure has to be logged and reworded
    // before it is returned. An error text of "timeout" reaches the caller as "Tool execution
    // failed: timeout".
    if (!r) {
      LOG_ERROR(T, "❌ [Dashboard] Tool '{}' execution failed: {}", tool_name, r.error().text);
      co_return fail("Tool execution failed: " + r.error().text);
    }
    LOG_INFO(T, "✅ [Dashboard] Tool '{}' executed successfully", tool_name);
    // The explicit move is needed to avoid a copy: the value sits inside r, and only a whole local
    // is moved implicitly on co_return.
    co_return std::move(*r);
  });
}

}  // namespace

// The four groups have internal linkage and are reached only from here, so a new group must be
// added to this list to take effect.
void register_mcp_commands(CommandTable& t) {
  register_record_commands(t);
  register_connection_commands(t);
  register_query_commands(t);
  register_call_commands(t);
}

}  // namespace quillora::commands
