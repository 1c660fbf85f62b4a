/*
 * Keeps the live clients of each desk together with what is derived from them: status records, a
 * cached tool list and an index from tool name to server id. connect_server ends in
 * record_connected, which stores a new client, hooks connection_lost to it, then drops the cache
 * and rebuilds the index; disconnect_server and connection_lost do the same two steps for a client
 * that went away. Calls by tool name go through the index and then the client map, while calls by
 * server id go straight to the map in with_server. A client that lost its connection may stay in
 * the map, so the listings and the index test is_connected for each client.
 */
#include "mcp/registry.hpp"

#include <charconv>

#include "analytics/analytics.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"

namespace quillora::mcp {

namespace {

// Leaves the capability lists of the event unset; record_connected fills them in for a Connected
// event.
MCPStatusChangedEvent event(const std::string& desk_id, const std::string& server_id, const std::string& name,
                            ServerStatus status, std::optional<std::string> error = std::nullopt) {
  MCPStatusChangedEvent e;
  e.desk_id = desk_id;
  e.server_id = server_id;
  e.server_name = name;
  e.status = std::string(server_status_text(status));
  e.error = std::move(error);
  return e;
}

// Stamps the record with the steady clock, which serves to measure elapsed time and does not
// convert to a calendar date.
ServerStatusInfo status_record(const std::string& server_id, ServerStatus status, std::optional<std::string> error = {},
                               std::optional<MCPServerCapabilities> caps = {}) {
  return {server_id, status, std::move(error), std::move(caps), std::chrono::steady_clock::now()};
}

}  // namespace

// The whole text must be the number: "+12" gives 12 because from_chars itself takes no plus sign,
// while "12a", an empty text and a value beyond 64 bits all give 0. A result of 0 therefore does
// not tell the id "0" from an id that is no number.
int64_t server_id_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Does nothing without an application, which lets connection_lost pass on a handle that has
// expired. A standard exception from building or sending the event is logged and goes no further,
// so the connect or disconnect that reports its progress here still finishes its own work.
void emit_mcp_status_event(const AppHandle& app, const MCPStatusChangedEvent& e) {
  if (!app) return;
  try {
    app->emit("mcp_status_changed", e.to_json());
  } catch (const std::exception& ex) {
    LOG_ERROR(kRegistryTarget, "Failed to emit MCP status event: {}", ex.what());
  }
}

void track_mcp_server_connected(std::string server_name, uint64_t tool_count) {
  Json props = Json::object();
  props["server_name"] = std::move(server_name);
  props["connection_time_ms"] = 0;
  props["tool_count"] = tool_count;
  analytics::send_analytics_event("mcp_server_connected", std::move(props));
}

// The mutex guards only the lookup and is never held across a co_await. operator[] creates a null
// pointer for a new pair, which is filled in on first use. Entries are not erased while the
// registry lives, so callers may lock through the temporary pointer returned here and keep just
// the guard.
std::shared_ptr<AsyncRwLock> MCPRegistry::server_lock(const std::string& desk_id, const std::string& server_id) {
  std::lock_guard l(server_locks_mutex_);
  auto& lock = server_locks_[{desk_id, server_id}];
  if (!lock) lock = std::make_shared<AsyncRwLock>();
  return lock;
}

// The returned pointer keeps the client alive after the read lock is released, but not its place
// in the map. Callers that wait in between must look again and compare, as connect_server does.
Task<std::shared_ptr<MCPClient>> MCPRegistry::find_client(const std::string& desk_id, const std::string& server_id) {
  auto r = co_await clients_->lock.read();
  if (auto d = clients_->map.find(desk_id); d != clients_->map.end())
    if (auto c = d->second.find(server_id); c != d->second.end()) co_return c->second;
  co_return nullptr;
}

// Must run after the change to the clients it reports, since get_desk_tools refills the cache from
// whatever the clients offer at that moment. The log line appears only when an entry was there to
// erase.
Task<void> MCPRegistry::invalidate_tool_cache(const std::string& desk_id, const std::string& reason) {
  auto cache = co_await tool_cache_->lock.write();
  if (tool_cache_->map.erase(desk_id))
    LOG_INFO(kRegistryTarget, "🗂️ [Tool Cache] Invalidated cache for desk {} {}", desk_id, reason);
}

// Called with the server's lock held. With fresh set, the client is new: it is counted in
// analytics, stored in the map and hooked for loss. Without it, the client is already stored and
// hooked, and only its status, event, cache and index are renewed.
Task<void> MCPRegistry::record_connected(const std::string& desk_id, const std::string& server_id,
                                         const std::shared_ptr<MCPClient>& client, const AppHandle& app, bool fresh) {
  auto caps = client->capabilities();
  logging::log_mcp_server_connected(client->name(), server_id_number(server_id), caps.tools.size(),
                                    caps.resources.size(), caps.prompts.size());
  if (fresh) track_mcp_server_connected(client->name(), caps.tools.size());
  {
    // Both write locks are held together so that the client and its Connected status appear in one
    // step to a reader that holds either lock.
    auto cw = co_await clients_->lock.write();
    auto sw = co_await server_status_->lock.write();
    auto& desk_clients = clients_->map[desk_id];
    server_status_->map[desk_id][server_id] = status_record(server_id, ServerStatus::Connected, std::nullopt, caps);
    if (fresh) desk_clients[server_id] = client;
  }
  if (fresh) watch_connection(desk_id, server_id, client, app);
  auto e = event(desk_id, server_id, client->name(), ServerStatus::Connected);
  // The lists can be moved out here because the status record took its own copy and the log line
  // has already read the sizes.
  e.tools = std::move(caps.tools);
  e.resources = std::move(caps.resources);
  e.prompts = std::move(caps.prompts);
  emit_mcp_status_event(app, e);
  // (Temporaries are kept out of co_await expressions: g++ 12 may destroy them twice.)
  const std::string reason = fresh ? "after server " + client->name() + " connected" : std::string("after capability refresh");
  co_await invalidate_tool_cache(desk_id, reason);
  co_await rebuild_tool_index(desk_id);
}

// The callback itself only checks that the registry still exists and spawns a task, because the
// work needs to wait for locks. The task holds a strong pointer to the registry, which keeps it
// alive until the loss has been handled.
void MCPRegistry::watch_connection(const std::string& desk_id, const std::string& server_id,
                                   const std::shared_ptr<MCPClient>& client, const AppHandle& app) {
  // Weak holds only: the registry owns the client, and the application owns the registry.
  std::weak_ptr<MCPRegistry> weak = weak_from_this();
  std::weak_ptr<MCPClient> weak_client = client;
  std::weak_ptr<AppContext> weak_app = app;
  client->on_connection_lost([weak, desk_id, server_id, weak_client, weak_app](Error cause) {
    auto self = weak.lock();
    if (!self) return;
    Runtime::global().spawn([self, desk_id, server_id, weak_client, cause, weak_app]() -> Task<void> {
      AppHandle app = weak_app.lock();
      co_await self->connection_lost(desk_id, server_id, weak_client, cause, app);
    });
  });
}

// Waits for the server's lock first, so a loss reported during a connect or disconnect is judged
// by the map as that operation left it. The dead client itself stays in the map: the next
// connect_server finds it as the old client and removes it, and disconnect_server can still take
// it out.
Task<void> MCPRegistry::connection_lost(std::string desk_id, std::string server_id, std::weak_ptr<MCPClient> weak,
                                        Error cause, AppHandle app) {
  auto op = co_await server_lock(desk_id, server_id)->write();
  // A client that has already been destroyed cannot be the one in the map, which holds strong
  // pointers.
  auto client = weak.lock();
  if (!client) co_return;
  bool current = false;
  {
    auto cr = co_await clients_->lock.read();
    if (auto d = clients_->map.find(desk_id); d != clients_->map.end())
      if (auto c = d->second.find(server_id); c != d->second.end()) current = c->second == client;
  }
  if (!current) co_return;  // replaced or removed meanwhile (the server's lock keeps it so from here on)
  LOG_WARN(kRegistryTarget, "⚠️ MCP server '{}' of desk {} is no longer connected: {}", client->name(), desk_id,
           cause.text);
  // The dead client offers nothing any more: calls by name go to the desk's live servers, and the
  // listing leaves it out, before the page hears of the loss.
  co_await rebuild_tool_index(desk_id);
  const std::string reason = "after server " + client->name() + " stopped";
  co_await invalidate_tool_cache(desk_id, reason);
  {
    auto sw = co_await server_status_->lock.write();
    server_status_->map[desk_id][server_id] = status_record(server_id, ServerStatus::Error, cause.text);
  }
  emit_mcp_status_event(app, event(desk_id, server_id, client->name(), ServerStatus::Error, cause.text));
}

// Takes one of two ways under the server's lock: refresh a client that is still connected, or
// replace whatever is there with a new one. The lock is held through the slow start, so a second
// connect of the same server waits and then normally finds the first one's client to reuse.
Task<Status> MCPRegistry::connect_server(std::string desk_id, std::string server_id, MCPServerConfig config,
                                         AppHandle app) {
  auto op = co_await server_lock(desk_id, server_id)->write();

  // Reuse: a connected client only has its lists refreshed, outside the global locks.
  if (auto existing = co_await find_client(desk_id, server_id); existing && existing->is_connected()) {
    emit_mcp_status_event(app, event(desk_id, server_id, existing->name(), ServerStatus::Connecting));
    co_await existing->discover_capabilities();
    // The client is looked up again because disconnect_all empties the map without taking the
    // server's lock, and the connection may also have ended during the refresh. Recording
    // Connected on the old findings alone would announce a client that is gone.
    auto still = co_await find_client(desk_id, server_id);
    if (existing->is_connected() && still == existing) {
      co_await record_connected(desk_id, server_id, existing, app, false);
      co_return Status{};
    }
    // Its connection ended in between: connect afresh.
  }

  // Copied now because config is moved into the client below, while the failure path still needs
  // the name.
  const std::string name = config.name;
  {
    auto sw = co_await server_status_->lock.write();
    server_status_->map[desk_id][server_id] = status_record(server_id, ServerStatus::Connecting);
  }
  emit_mcp_status_event(app, event(desk_id, server_id, name, ServerStatus::Connecting));

  // Non-null when an earlier client lost its connection, either before this call or during the
  // refresh above.
  std::shared_ptr<MCPClient> old = co_await find_client(desk_id, server_id);
  if (old) {
    {
      // Taking the client out before stopping it means that a loss reported by its hook finds
      // another client or none in its place, and connection_lost then returns without marking the
      // server as failed. The comparison with old leaves the entry alone if it changed since the
      // lookup.
      auto cw = co_await clients_->lock.write();
      if (auto d = clients_->map.find(desk_id); d != clients_->map.end())
        if (auto c = d->second.find(server_id); c != d->second.end() && c->second == old) d->second.erase(c);
    }
    co_await old->disconnect();
  }
  logging::log_registry_creating_client(server_id);
  auto client = std::make_shared<MCPClient>(std::move(config), options_.client_limits);
  if (auto r = co_await client->connect(); !r) {
    logging::log_mcp_connection_failed(name, r.error());
    {
      auto cw = co_await clients_->lock.write();
      auto sw = co_await server_status_->lock.write();
      // Creates the desk's entry if there is none. From then on the list operations return an
      // empty list for this desk instead of failing with "No clients found for desk".
      clients_->map[desk_id];
      server_status_->map[desk_id][server_id] = status_record(server_id, ServerStatus::Error, r.error());
    }
    if (old) {
      // The client it replaced is gone from the desk: its tools no longer route or list.
      co_await rebuild_tool_index(desk_id);
      const std::string reason = "after server " + name + " failed to connect";
      co_await invalidate_tool_cache(desk_id, reason);
    }
    emit_mcp_status_event(app, event(desk_id, server_id, name, ServerStatus::Error, r.error()));
    client.reset();  // stops the server it may have started
    co_return r;
  }
  co_await record_connected(desk_id, server_id, client, app, true);
  co_return Status{};
}

// Succeeds also when the server or desk is unknown. With no client to stop it returns early,
// without an event or any change to the cache and index.
Task<Status> MCPRegistry::disconnect_server(std::string desk_id, std::string server_id, AppHandle app) {
  auto op = co_await server_lock(desk_id, server_id)->write();
  std::shared_ptr<MCPClient> client;
  {
    auto cw = co_await clients_->lock.write();
    auto sw = co_await server_status_->lock.write();
    if (auto d = clients_->map.find(desk_id); d != clients_->map.end())
      if (auto c = d->second.find(server_id); c != d->second.end()) {
        client = std::move(c->second);
        d->second.erase(c);
        logging::log_mcp_disconnected(client->name(), std::to_string(server_id_number(server_id)));
        logging::log_registry_removing_client(client->name());
      }
    // Runs whether or not a client was found: after a failed connect there is no client, yet the
    // status still goes from Error to Disconnected.
    if (auto d = server_status_->map.find(desk_id); d != server_status_->map.end())
      d->second[server_id] = status_record(server_id, ServerStatus::Disconnected);
  }
  if (!client) co_return Status{};
  co_await client->disconnect();  // outside the global locks
  emit_mcp_status_event(app, event(desk_id, server_id, client->name(), ServerStatus::Disconnected));
  const std::string reason = "after server " + client->name() + " disconnected";
  co_await invalidate_tool_cache(desk_id, reason);
  co_await rebuild_tool_index(desk_id);
  co_return Status{};
}

// Builds a new index and swaps it in whole, so names no longer offered disappear. Servers are
// visited in the string order of their ids and a later one overwrites an earlier one: if "10" and
// "2" both offer "search", "10" comes first and "2" ends up with the route.
Task<void> MCPRegistry::rebuild_tool_index(std::string desk_id) {
  auto cr = co_await clients_->lock.read();
  std::map<std::string, std::string> index;
  if (auto d = clients_->map.find(desk_id); d != clients_->map.end())
    for (const auto& [server_id, client] : d->second)
      if (client->is_connected())
        for (const auto& t : client->tools()) index[t.name] = server_id;
  // The read lock on the clients is still held here, so no client can be added or removed between
  // reading the tools and storing the index. Otherwise a slow rebuild could overwrite the result
  // of a newer one.
  auto iw = co_await tool_index_->lock.write();
  tool_index_->map[desk_id] = std::move(index);
}

// Gives a copy taken under the lock, or an empty map for a desk with no records.
Task<std::map<std::string, ServerStatusInfo>> MCPRegistry::get_desk_status_map(std::string desk_id) {
  auto r = co_await server_status_->lock.read();
  auto d = server_status_->map.find(desk_id);
  co_return d == server_status_->map.end() ? std::map<std::string, ServerStatusInfo>{} : d->second;
}

// One connected server is enough to set connected. The counts are plain sums, so a tool name
// offered by two servers counts twice, unlike in get_routed_desk_tools.
Task<MCPStatusSummary> MCPRegistry::get_desk_status_summary(std::string desk_id) {
  auto r = co_await clients_->lock.read();
  MCPStatusSummary s;
  if (auto d = clients_->map.find(desk_id); d != clients_->map.end())
    for (const auto& [id, c] : d->second)
      if (c->is_connected()) {
        auto caps = c->capabilities();
        s.connected = true;
        s.tools_count += caps.tools.size();
        s.resources_count += caps.resources.size();
        s.prompts_count += caps.prompts.size();
      }
  co_return s;
}

// The cache is read in its own scope so that its lock is released before the lock on the clients
// is taken. Holding it would reverse the order used further down, where the clients come first,
// and two tasks could then wait for each other.
Task<std::vector<NamespacedTool>> MCPRegistry::get_desk_tools(std::string desk_id) {
  {
    auto r = co_await tool_cache_->lock.read();
    if (auto it = tool_cache_->map.find(desk_id); it != tool_cache_->map.end() && !it->second.empty()) {
      LOG_DEBUG(kRegistryTarget, "🗂️ [Tool Cache] Using cached tools for desk {}: {} tools", desk_id,
                it->second.size());
      co_return it->second;
    }
  }
  auto cr = co_await clients_->lock.read();
  std::vector<NamespacedTool> tools;
  auto d = clients_->map.find(desk_id);
  if (d == clients_->map.end()) co_return tools;
  // Both name fields get the tool's own name, so two servers with the same tool yield two entries
  // that differ in server_id. The names are copied before the tool is moved, since a braced list
  // is evaluated from left to right.
  for (const auto& [server_id, c] : d->second)
    if (c->is_connected())
      for (auto& t : c->tools()) tools.push_back({t.name, t.name, server_id, std::move(t)});
  // An empty list is not cached, so a desk whose servers are still starting is read afresh at the
  // next call.
  if (tools.empty()) co_return tools;
  // Stored while the clients are still locked for reading. A connect or disconnect changes the map
  // only after this, and its own invalidation then removes the list written here.
  auto cw = co_await tool_cache_->lock.write();
  LOG_INFO(kRegistryTarget, "🗂️ [Tool Cache] Caching {} tools for desk {}", tools.size(), desk_id);
  tool_cache_->map[desk_id] = tools;
  co_return tools;
}

// Records for each name the position of the tool to keep and moves the tools only at the end. For
// search of server 10, read of 10 and search of 2, with search routed to 2, the position for
// search goes from 0 to 2 and the result is search of 2, then read of 10.
std::vector<NamespacedTool> pick_routed_tools(std::vector<NamespacedTool> tools,
                                             const std::map<std::string, std::string>& routes) {
  std::map<std::string, size_t> chosen;  // name -> position in `tools`
  std::vector<std::string> order;
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    auto [it, first] = chosen.emplace(t.namespaced_name, i);
    if (first) {
      order.push_back(t.namespaced_name);
      continue;
    }
    // A repeated name replaces the kept tool only if it comes from the routed server and the kept
    // one does not. A server that lists one name twice thus keeps its first entry, and a route to
    // a server absent from the list changes nothing.
    auto route = routes.find(t.namespaced_name);
    if (route != routes.end() && route->second == t.server_id && tools[it->second].server_id != route->second)
      it->second = i;
  }
  std::vector<NamespacedTool> out;
  out.reserve(order.size());
  // Each position is moved from once, because a tool has one name and each name occurs once in
  // order.
  for (const auto& name : order) out.push_back(std::move(tools[chosen.at(name)]));
  return out;
}

// The tool list and the routes are read at two separate moments and may differ briefly while a
// server connects or leaves. pick_routed_tools copes with that by falling back to the first tool
// offered.
Task<std::vector<NamespacedTool>> MCPRegistry::get_routed_desk_tools(std::string desk_id) {
  auto tools = co_await get_desk_tools(desk_id);
  if (tools.empty()) co_return tools;
  std::map<std::string, std::string> routes;
  {
    auto r = co_await tool_index_->lock.read();
    if (auto d = tool_index_->map.find(desk_id); d != tool_index_->map.end()) routes = d->second;
  }
  co_return pick_routed_tools(std::move(tools), routes);
}

// Reads the clients directly, past the tool cache, and keeps duplicate names. An unknown desk is
// an error, while a known desk with no connected server gives an empty list.
template <typename T, typename F>
Task<Result<std::vector<T>>> MCPRegistry::plain_list(const std::string& desk_id, F items) {
  auto cr = co_await clients_->lock.read();
  auto d = clients_->map.find(desk_id);
  if (d == clients_->map.end()) co_return fail("No clients found for desk: " + desk_id);
  std::vector<T> out;
  for (const auto& [id, c] : d->second)
    if (c->is_connected())
      for (auto& item : items(*c)) out.push_back(std::move(item));
  co_return out;
}

Task<Result<std::vector<ToolInfo>>> MCPRegistry::list_tools(std::string desk_id) {
  co_return co_await plain_list<ToolInfo>(desk_id, [](const MCPClient& c) { return c.tools(); });
}
Task<Result<std::vector<ResourceInfo>>> MCPRegistry::list_resources(std::string desk_id) {
  co_return co_await plain_list<ResourceInfo>(desk_id, [](const MCPClient& c) { return c.resources(); });
}
Task<Result<std::vector<PromptInfo>>> MCPRegistry::list_prompts(std::string desk_id) {
  co_return co_await plain_list<PromptInfo>(desk_id, [](const MCPClient& c) { return c.prompts(); });
}

Task<Result<DeskCapabilities>> MCPRegistry::get_desk_capabilities(std::string desk_id) {
  DeskCapabilities caps;
  // Must come before the lock below: get_desk_tools takes the same read lock itself, and with a
  // fair lock a second read could queue behind a waiting writer that in turn waits for the first.
  caps.tools = co_await get_desk_tools(desk_id);
  auto cr = co_await clients_->lock.read();
  auto d = clients_->map.find(desk_id);
  if (d == clients_->map.end()) co_return fail("No clients found for desk: " + desk_id);
  for (const auto& [server_id, c] : d->second) {
    if (!c->is_connected()) continue;
    for (auto& r : c->resources()) caps.resources.push_back({r.name, r.name, server_id, std::move(r)});
    for (auto& p : c->prompts()) caps.prompts.push_back({p.name, p.name, server_id, std::move(p)});
  }
  co_return caps;
}

// Finds the client by desk and server and runs the request with the read lock still held, so
// connects and disconnects that need to write the map wait for the answer. It does not test
// is_connected; the request goes to the client as it stands.
template <typename F>
Task<Outcome<Json>> MCPRegistry::with_server(const std::string& desk_id, const std::string& server_id, F request) {
  auto cr = co_await clients_->lock.read();
  auto d = clients_->map.find(desk_id);
  if (d == clients_->map.end()) co_return fail(ErrorKind::not_found, "No clients found for desk: " + desk_id);
  auto c = d->second.find(server_id);
  if (c == d->second.end())
    co_return fail(ErrorKind::not_found, "No client found for server " + server_id + " in desk " + desk_id);
  auto client = c->second;
  co_return co_await request(*client);
}

Task<Outcome<Json>> MCPRegistry::read_resource(std::string desk_id, std::string server_id, std::string uri) {
  // Capturing by reference works because this coroutine waits for with_server, which keeps uri in
  // its frame until the request has finished.
  co_return co_await with_server(desk_id, server_id, [&](MCPClient& c) { return c.read_resource(uri); });
}

Task<Outcome<Json>> MCPRegistry::get_prompt(std::string desk_id, std::string server_id, std::string name,
                                            Json arguments) {
  co_return co_await with_server(desk_id, server_id,
                                 [&](MCPClient& c) { return c.get_prompt(name, std::move(arguments)); });
}

Task<Outcome<Json>> MCPRegistry::call_server_tool(std::string desk_id, std::string server_id, std::string tool_name,
                                                  Json arguments) {
  co_return co_await with_server(desk_id, server_id,
                                 [&](MCPClient& c) { return c.call_tool(tool_name, std::move(arguments)); });
}

// Goes from tool name to server id to client. The two lookups can disagree if the server leaves in
// between, which is why a name found in the index can still end in "Server not found".
Task<Outcome<Json>> MCPRegistry::call_tool(std::string desk_id, std::string tool_name, Json arguments,
                                           std::optional<CancellationToken> cancel) {
  std::string server_id;
  {
    // The id is copied out and the index lock released before the clients are locked, because
    // rebuild_tool_index takes these two locks in the opposite order.
    auto r = co_await tool_index_->lock.read();
    auto d = tool_index_->map.find(desk_id);
    if (d == tool_index_->map.end() || !d->second.contains(tool_name))
      co_return fail(ErrorKind::not_found, "Tool '" + tool_name + "' not found in desk " + desk_id);
    server_id = d->second.at(tool_name);
  }
  auto cr = co_await clients_->lock.read();
  auto d = clients_->map.find(desk_id);
  if (d == clients_->map.end()) co_return fail(ErrorKind::not_found, "Server not found");
  auto c = d->second.find(server_id);
  if (c == d->second.end()) co_return fail(ErrorKind::not_found, "Server not found");
  auto client = c->second;
  co_return co_await client->call_tool_with_timeout(std::move(tool_name), std::move(arguments),
                                                    options_.tool_call_timeout_seconds, std::move(cancel));
}

// Stops at the first match in the string order of the ids, so "10" is tried before "2". This
// differs from the tool index, where the last server offering a name wins. The predicate runs
// under the read lock and sees connected clients only.
template <typename Matches>
Task<std::string> MCPRegistry::first_connected_server(const std::string& desk_id, Matches matches) {
  auto r = co_await clients_->lock.read();
  if (auto d = clients_->map.find(desk_id); d != clients_->map.end())
    for (const auto& [server_id, client] : d->second)
      if (client->is_connected() && matches(*client)) co_return server_id;
  co_return std::string("default");
}

Task<std::string> MCPRegistry::server_with_resource(std::string desk_id, std::string uri) {
  co_return co_await first_connected_server(desk_id, [&](const MCPClient& c) {
    for (const auto& r : c.resources())
      if (r.uri == uri) return true;
    return false;
  });
}

Task<std::string> MCPRegistry::server_with_prompt(std::string desk_id, std::string name) {
  co_return co_await first_connected_server(desk_id, [&](const MCPClient& c) {
    for (const auto& p : c.prompts())
      if (p.name == name) return true;
    return false;
  });
}

// Gathers the clients under the write lock, which first waits for requests in flight, and then
// stops them one after another with the lock released.
Task<void> MCPRegistry::disconnect_all() {
  std::vector<std::shared_ptr<MCPClient>> all;
  {
    auto cw = co_await clients_->lock.write();
    for (auto& [desk, servers] : clients_->map) {
      for (auto& [id, c] : servers) all.push_back(std::move(c));
      // The pointers were moved out and are null now; clearing the entries under the same lock
      // keeps other operations from dereferencing them. The desks themselves remain as empty
      // entries.
      servers.clear();
    }
  }
  for (auto& c : all) co_await c->disconnect();
}

}  // namespace quillora::mcp
