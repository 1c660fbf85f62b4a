#include "mcp/registry.hpp"

#include <charconv>

#include "analytics/analytics.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"

namespace quillora::mcp {

namespace {

constexpr const char* T = kRegistryTarget;

MCPStatusChangedEvent event(const std::string& desk_id, const std::string& server_id, const std::string& name,
                            ServerStatus status) {
  MCPStatusChangedEvent e;
  e.desk_id = desk_id;
  e.server_id = server_id;
  e.server_name = name;
  e.status = std::string(server_status_text(status));
  return e;
}

ServerStatusInfo status_record(const std::string& server_id, ServerStatus status, std::optional<std::string> error = {},
                               std::optional<MCPServerCapabilities> caps = {}) {
  return {server_id, status, std::move(error), std::move(caps), std::chrono::steady_clock::now()};
}

void log_connected(const MCPClient& c, const std::string& server_id) {
  logging::log_mcp_server_connected(c.name(), server_id_number(server_id), c.tools().size(), c.resources().size(),
                                    c.prompts().size());
}

}  // namespace

int64_t server_id_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
  return v;
}

void emit_mcp_status_event(const AppHandle& app, const MCPStatusChangedEvent& e) {
  if (!app) return;
  try {
    app->emit("mcp_status_changed", e.to_json());
  } catch (const std::exception& ex) {
    LOG_ERROR(T, "Failed to emit MCP status event: {}", ex.what());
  }
}

void track_mcp_server_connected(std::string server_name, uint64_t tool_count) {
  Json props = Json::object();
  props["server_name"] = std::move(server_name);
  props["connection_time_ms"] = 0;
  props["tool_count"] = tool_count;
  analytics::send_analytics_event("mcp_server_connected", std::move(props));
}

Task<void> MCPRegistry::invalidate_tool_cache(const std::string& desk_id, const std::string& reason) {
  auto cache = co_await tool_cache->lock.write();
  if (tool_cache->map.erase(desk_id)) LOG_INFO(T, "🗂️ [Tool Cache] Invalidated cache for desk {} {}", desk_id, reason);
}

Task<Status> MCPRegistry::connect_server(std::string desk_id, std::string server_id, MCPServerConfig config,
                                         AppHandle app) {
  // Reuse: a connected client only has its lists refreshed.
  std::optional<std::string> reused_name;
  {
    auto r = co_await clients->lock.read();
    if (auto d = clients->map.find(desk_id); d != clients->map.end())
      if (auto c = d->second.find(server_id); c != d->second.end() && c->second->is_connected())
        reused_name = c->second->name();
  }
  if (reused_name) {
    emit_mcp_status_event(app, event(desk_id, server_id, *reused_name, ServerStatus::Connecting));
    auto cw = co_await clients->lock.write();
    auto sw = co_await server_status->lock.write();
    auto& desk_clients = clients->map[desk_id];
    auto& desk_status = server_status->map[desk_id];
    if (auto c = desk_clients.find(server_id); c != desk_clients.end()) {
      auto client = c->second;
      co_await client->discover_capabilities();
      auto caps = client->capabilities();
      log_connected(*client, server_id);
      desk_status[server_id] = status_record(server_id, ServerStatus::Connected, std::nullopt, caps);
      sw.unlock();
      cw.unlock();
      auto e = event(desk_id, server_id, client->name(), ServerStatus::Connected);
      e.tools = std::move(caps.tools);
      e.resources = std::move(caps.resources);
      e.prompts = std::move(caps.prompts);
      emit_mcp_status_event(app, e);
      co_await invalidate_tool_cache(desk_id, "after capability refresh");
      co_await rebuild_tool_index(desk_id);
      co_return Status{};
    }
    // The client went away in between: connect afresh.
  }

  const std::string name = config.name;
  {
    auto cw = co_await clients->lock.write();
    auto sw = co_await server_status->lock.write();
    clients->map[desk_id];
    server_status->map[desk_id][server_id] = status_record(server_id, ServerStatus::Connecting);
  }
  emit_mcp_status_event(app, event(desk_id, server_id, name, ServerStatus::Connecting));

  auto cw = co_await clients->lock.write();
  auto sw = co_await server_status->lock.write();
  auto& desk_clients = clients->map[desk_id];
  auto& desk_status = server_status->map[desk_id];
  if (auto old = desk_clients.find(server_id); old != desk_clients.end()) {
    auto client = std::move(old->second);
    desk_clients.erase(old);
    co_await client->disconnect();
  }
  logging::log_registry_creating_client(server_id);
  auto client = std::make_shared<MCPClient>(std::move(config), options_.client_limits);
  if (auto r = co_await client->connect(); !r) {
    logging::log_mcp_connection_failed(name, r.error());
    desk_status[server_id] = status_record(server_id, ServerStatus::Error, r.error());
    sw.unlock();
    cw.unlock();
    auto e = event(desk_id, server_id, name, ServerStatus::Error);
    e.error = r.error();
    emit_mcp_status_event(app, e);
    client.reset();  // stops the server it may have started
    co_return r;
  }
  auto caps = client->capabilities();
  log_connected(*client, server_id);
  track_mcp_server_connected(name, caps.tools.size());
  desk_status[server_id] = status_record(server_id, ServerStatus::Connected, std::nullopt, caps);
  desk_clients[server_id] = client;
  sw.unlock();
  cw.unlock();
  auto e = event(desk_id, server_id, name, ServerStatus::Connected);
  e.tools = std::move(caps.tools);
  e.resources = std::move(caps.resources);
  e.prompts = std::move(caps.prompts);
  emit_mcp_status_event(app, e);
  co_await invalidate_tool_cache(desk_id, "after server " + name + " connected");
  co_await rebuild_tool_index(desk_id);
  co_return Status{};
}

Task<Status> MCPRegistry::disconnect_server(std::string desk_id, std::string server_id, AppHandle app) {
  std::optional<std::string> removed_name;
  {
    auto cw = co_await clients->lock.write();
    auto sw = co_await server_status->lock.write();
    if (auto d = clients->map.find(desk_id); d != clients->map.end())
      if (auto c = d->second.find(server_id); c != d->second.end()) {
        auto client = std::move(c->second);
        d->second.erase(c);
        logging::log_mcp_disconnected(client->name(), std::to_string(server_id_number(server_id)));
        logging::log_registry_removing_client(client->name());
        removed_name = client->name();
        co_await client->disconnect();
      }
    if (auto d = server_status->map.find(desk_id); d != server_status->map.end())
      d->second[server_id] = status_record(server_id, ServerStatus::Disconnected);
  }
  if (!removed_name) co_return Status{};
  emit_mcp_status_event(app, event(desk_id, server_id, *removed_name, ServerStatus::Disconnected));
  co_await invalidate_tool_cache(desk_id, "after server " + *removed_name + " disconnected");
  co_await rebuild_tool_index(desk_id);
  co_return Status{};
}

Task<void> MCPRegistry::rebuild_tool_index(std::string desk_id) {
  auto cr = co_await clients->lock.read();
  std::map<std::string, std::string> index;
  if (auto d = clients->map.find(desk_id); d != clients->map.end())
    for (const auto& [server_id, client] : d->second)
      if (client->is_connected())
        for (const auto& t : client->tools()) index[t.name] = server_id;
  auto iw = co_await tool_index->lock.write();
  tool_index->map[desk_id] = std::move(index);
}

Task<std::map<std::string, ServerStatusInfo>> MCPRegistry::get_desk_status_map(std::string desk_id) {
  auto r = co_await server_status->lock.read();
  auto d = server_status->map.find(desk_id);
  co_return d == server_status->map.end() ? std::map<std::string, ServerStatusInfo>{} : d->second;
}

Task<MCPStatusSummary> MCPRegistry::get_desk_status_summary(std::string desk_id) {
  auto r = co_await clients->lock.read();
  MCPStatusSummary s;
  if (auto d = clients->map.find(desk_id); d != clients->map.end())
    for (const auto& [id, c] : d->second)
      if (c->is_connected()) {
        s.connected = true;
        s.tools_count += c->tools().size();
        s.resources_count += c->resources().size();
        s.prompts_count += c->prompts().size();
      }
  co_return s;
}

Task<std::vector<NamespacedTool>> MCPRegistry::get_desk_tools(std::string desk_id) {
  {
    auto r = co_await tool_cache->lock.read();
    if (auto it = tool_cache->map.find(desk_id); it != tool_cache->map.end() && !it->second.empty()) {
      LOG_DEBUG(T, "🗂️ [Tool Cache] Using cached tools for desk {}: {} tools", desk_id, it->second.size());
      co_return it->second;
    }
  }
  auto cr = co_await clients->lock.read();
  std::vector<NamespacedTool> tools;
  auto d = clients->map.find(desk_id);
  if (d == clients->map.end()) co_return tools;
  for (const auto& [server_id, c] : d->second)
    if (c->is_connected())
      for (const auto& t : c->tools()) tools.push_back({t.name, t.name, server_id, t});
  if (tools.empty()) co_return tools;
  auto cw = co_await tool_cache->lock.write();
  LOG_INFO(T, "🗂️ [Tool Cache] Caching {} tools for desk {}", tools.size(), desk_id);
  tool_cache->map[desk_id] = tools;
  co_return tools;
}

template <typename T, typename F>
Task<Result<std::vector<T>>> MCPRegistry::plain_list(const std::string& desk_id, F items) {
  auto cr = co_await clients->lock.read();
  auto d = clients->map.find(desk_id);
  if (d == clients->map.end()) co_return fail("No clients found for desk: " + desk_id);
  std::vector<T> out;
  for (const auto& [id, c] : d->second)
    if (c->is_connected())
      for (const auto& item : items(*c)) out.push_back(item);
  co_return out;
}

Task<Result<std::vector<ToolInfo>>> MCPRegistry::list_tools(std::string desk_id) {
  co_return co_await plain_list<ToolInfo>(desk_id, [](const MCPClient& c) -> const auto& { return c.tools(); });
}
Task<Result<std::vector<ResourceInfo>>> MCPRegistry::list_resources(std::string desk_id) {
  co_return co_await plain_list<ResourceInfo>(desk_id, [](const MCPClient& c) -> const auto& { return c.resources(); });
}
Task<Result<std::vector<PromptInfo>>> MCPRegistry::list_prompts(std::string desk_id) {
  co_return co_await plain_list<PromptInfo>(desk_id, [](const MCPClient& c) -> const auto& { return c.prompts(); });
}

Task<Result<DeskCapabilities>> MCPRegistry::get_desk_capabilities(std::string desk_id) {
  DeskCapabilities caps;
  caps.tools = co_await get_desk_tools(desk_id);
  auto cr = co_await clients->lock.read();
  auto d = clients->map.find(desk_id);
  if (d == clients->map.end()) co_return fail("No clients found for desk: " + desk_id);
  for (const auto& [server_id, c] : d->second) {
    if (!c->is_connected()) continue;
    for (const auto& r : c->resources()) caps.resources.push_back({r.name, r.name, server_id, r});
    for (const auto& p : c->prompts()) caps.prompts.push_back({p.name, p.name, server_id, p});
  }
  co_return caps;
}

template <typename F>
Task<Result<Json>> MCPRegistry::with_server(const std::string& desk_id, const std::string& server_id, F request) {
  auto cr = co_await clients->lock.read();
  auto d = clients->map.find(desk_id);
  if (d == clients->map.end()) co_return fail("No clients found for desk: " + desk_id);
  auto c = d->second.find(server_id);
  if (c == d->second.end()) co_return fail("No client found for server " + server_id + " in desk " + desk_id);
  auto client = c->second;
  co_return co_await request(*client);
}

Task<Result<Json>> MCPRegistry::read_resource(std::string desk_id, std::string server_id, std::string uri) {
  co_return co_await with_server(desk_id, server_id, [&](MCPClient& c) { return c.read_resource(uri); });
}

Task<Result<Json>> MCPRegistry::get_prompt(std::string desk_id, std::string server_id, std::string name, Json arguments) {
  co_return co_await with_server(desk_id, server_id,
                                 [&](MCPClient& c) { return c.get_prompt(name, std::move(arguments)); });
}

Task<Result<Json>> MCPRegistry::call_server_tool(std::string desk_id, std::string server_id, std::string tool_name,
                                                 Json arguments) {
  co_return co_await with_server(desk_id, server_id,
                                 [&](MCPClient& c) { return c.call_tool(tool_name, std::move(arguments)); });
}

Task<Result<Json>> MCPRegistry::call_tool(std::string desk_id, std::string tool_name, Json arguments,
                                          std::optional<CancellationToken> cancel) {
  std::string server_id;
  {
    auto r = co_await tool_index->lock.read();
    auto d = tool_index->map.find(desk_id);
    if (d == tool_index->map.end() || !d->second.contains(tool_name))
      co_return fail("Tool '" + tool_name + "' not found in desk " + desk_id);
    server_id = d->second.at(tool_name);
  }
  auto cr = co_await clients->lock.read();
  auto d = clients->map.find(desk_id);
  if (d == clients->map.end()) co_return fail("Server not found");
  auto c = d->second.find(server_id);
  if (c == d->second.end()) co_return fail("Server not found");
  auto client = c->second;
  co_return co_await client->call_tool_with_timeout(std::move(tool_name), std::move(arguments),
                                                    options_.tool_call_timeout_seconds, std::move(cancel));
}

Task<void> MCPRegistry::disconnect_all() {
  auto cw = co_await clients->lock.write();
  for (auto& [desk, servers] : clients->map)
    for (auto& [id, c] : servers) co_await c->disconnect();
  for (auto& [desk, servers] : clients->map) servers.clear();
}

}  // namespace quillora::mcp
