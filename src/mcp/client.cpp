/*
 * Connects to one MCP server over stdio or HTTP, checks that it answers, reads its tool, resource
 * and prompt lists, and then forwards requests to it. A connection goes through transport and
 * handshake, a health check and discovery, in that order; a failed step before discovery, or a
 * loss noticed after it, drops the session. The client's own mutex guards the session pointer and
 * the lists, while the hub's mutex guards the generation and the recorded loss; the two are not
 * held together here. Requests copy the session pointer under the lock and await outside it. The
 * hub is shared with the session's loss callback, so a late report does not need the client to
 * exist.
 */
#include "mcp/client.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "mcp/security.hpp"
#include "logging/url.hpp"

namespace quillora::mcp {

namespace {

constexpr const char* kClientTarget = "quillora_tallisen::mcp::client";

// A field of another type counts as missing, so callers have one case to handle for both.
std::optional<std::string> text_field(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into the given result and is valid only while that result lives. Null covers a
// result that is not an object, a missing key and a value that is not an array.
const Json* list_field(const Json& result, const char* key) {
  if (!result.is_object()) return nullptr;
  auto it = result.find(key);
  return (it != result.end() && it->is_array()) ? &*it : nullptr;
}

// Tool and prompt arguments go out only when they are an object.
std::optional<Json> object_or_none(Json arguments) {
  if (arguments.is_object()) return arguments;
  return std::nullopt;
}

// The parameters of a tool call or prompt request: the name, and the arguments when they are an object.
Json named_params(std::string name, Json arguments) {
  Json params = Json::object();
  params["name"] = std::move(name);
  if (auto args = object_or_none(std::move(arguments))) params["arguments"] = std::move(*args);
  return params;
}

bool lower_starts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// One malformed entry does not cost the others: an entry that is not an object or has no textual
// name is skipped. A missing or non-object schema becomes an empty object, so a kept tool has an
// object as its schema.
std::vector<ToolInfo> tools_from_listing(const Json& result) {
  std::vector<ToolInfo> out;
  if (auto list = list_field(result, "tools"))
    for (const auto& t : *list) {
      if (!t.is_object()) continue;
      auto name = text_field(t, "name");
      if (!name) continue;
      ToolInfo info{*name, text_field(t, "description"), Json::object()};
      if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) info.input_schema = *s;
      out.push_back(std::move(info));
    }
  return out;
}

// Applies the same test as tools_from_listing without building the entries. The two must be
// changed together, or the count logged by the health check will differ from the tools kept.
size_t listed_tool_count(const Json& result) {
  size_t n = 0;
  if (auto list = list_field(result, "tools"))
    for (const auto& t : *list) n += t.is_object() && text_field(t, "name").has_value();
  return n;
}

// Needs a URI as well as a name, because the URI is what read_resource sends to the server.
std::vector<ResourceInfo> resources_from_listing(const Json& result) {
  std::vector<ResourceInfo> out;
  if (auto list = list_field(result, "resources"))
    for (const auto& r : *list) {
      if (!r.is_object()) continue;
      auto name = text_field(r, "name");
      auto uri = text_field(r, "uri");
      if (!name || !uri) continue;
      out.push_back({*name, text_field(r, "description"), *uri, text_field(r, "mimeType")});
    }
  return out;
}

std::vector<PromptInfo> prompts_from_listing(const Json& result) {
  std::vector<PromptInfo> out;
  if (auto list = list_field(result, "prompts"))
    for (const auto& p : *list) {
      if (!p.is_object()) continue;
      auto name = text_field(p, "name");
      if (!name) continue;
      PromptInfo info{*name, text_field(p, "description"), {}};
      // An argument list of the wrong type leaves the prompt in place with no arguments, and a
      // nameless argument is skipped by itself.
      if (auto args = p.find("arguments"); args != p.end() && args->is_array())
        for (const auto& a : *args) {
          if (!a.is_object()) continue;
          auto an = text_field(a, "name");
          if (!an) continue;
          auto req = a.find("required");
          // Only a JSON true makes an argument required; a missing field, or the text "true",
          // gives false.
          info.arguments.push_back({*an, text_field(a, "description"), req != a.end() && req->is_boolean() && req->get<bool>()});
        }
      out.push_back(std::move(info));
    }
  return out;
}

// Gives "Bearer abc" for both "abc" and "Bearer abc". connect_http sends this form and
// redaction_of registers it, so the value hidden in logs is the value on the wire.
std::string bearer_header_value(const std::string& token) {
  if (token.starts_with("Bearer ")) return token;
  return "Bearer " + token;
}

// Builds the command line for the log, keeping only recognizable parts: "-y --key=abc /srv/data"
// becomes "-y --key=[redacted] [redacted]". The name of an option with two dashes stays readable
// while its value is hidden.
std::string redact_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    // A bare flag has no equals sign and at most 32 characters. "-p=abc" therefore is not one, and
    // with a single dash it also misses the branch that keeps the option's name, so it is hidden
    // whole.
    bool flag = a.starts_with('-') && a.find('=') == a.npos && a.size() <= 32;
    if (flag || is_valid_npm_name(a))
      out += a;
    else if (a.starts_with("--") && a.find('=') != a.npos)
      out += a.substr(0, a.find('=') + 1) + "[redacted]";
    else
      out += "[redacted]";
  }
  return out;
}

// Builds two levels of hiding: data covers values recognized as credentials and the secrets of the
// URL, while diagnostics covers these and also the other environment and header values.
Redaction redaction_of(const MCPServerConfig& c) {
  Redaction r;
  for (const auto& [name, value] : c.env) add_if_credential(r.data, name, value);
  for (const auto& [name, value] : c.headers) {
    add_if_credential(r.data, name, value);
    if (name == "Authorization") add_authorization(r.data, bearer_header_value(value));  // as it is sent
  }
  if (c.url) add_url_secrets(r.data, *c.url);
  // Copied only after data is complete, so diagnostics hides at least as much as data; an entry
  // added to data below this line would be missing from it.
  r.diagnostics = r.data;
  for (const auto& [name, value] : c.env) r.diagnostics.add(value);
  // Authorization is left out because it was registered above in the form in which it is sent.
  for (const auto& [name, value] : c.headers)
    if (name != "Authorization") r.diagnostics.add(value);
  return r;
}

namespace {

// Tool, resource and prompt results are objects; anything else is refused as the reference
// client refuses it.
Outcome<Json> object_result(Outcome<Json> r, std::string_view what) {
  // A failed outcome passes through with its own error; only a success of the wrong type is turned
  // into a failure. An array from a tool call gives "Invalid tool result from server: expected an
  // object, got array".
  if (r && !r->is_object())
    return fail(ErrorKind::invalid, fmt::format("Invalid {} result from server: expected an object, got {}", what,
                                                r->type_name()));
  return r;
}

// One listing's answer: its items read and logged, then kept under the lock; a failed or empty
// listing is logged as none of its kind.
template <typename Item>
void take_listing(const Outcome<Json>& answer, std::vector<Item> (*read)(const Json&), std::string_view kind,
                  void (*log_found)(std::string_view, uint64_t), std::string_view server, std::mutex& mutex,
                  std::vector<Item>& kept) {
  // Returns before the assignment, so a failed listing leaves the stored list as it was, while a
  // successful but empty one replaces it with an empty list.
  if (!answer) {
    logging::log_no_capabilities(kind, server);
    return;
  }
  auto items = read(*answer);
  if (items.empty()) logging::log_no_capabilities(kind, server);
  else log_found(server, items.size());
  // Reading and logging are done by now, so the lock is held only for the move and readers of the
  // lists wait briefly.
  std::lock_guard l(mutex);
  kept = std::move(items);
}

}  // namespace

MCPClient::MCPClient(MCPServerConfig config) : MCPClient(std::move(config), Limits{}) {}
// Each member is built from an earlier one: redaction_ reads config_, and held_ reads redaction_.
// Members are initialized in the order of their declaration, so the class must declare them in
// this order.
MCPClient::MCPClient(MCPServerConfig config, Limits limits)
    : config_(std::move(config)), limits_(limits), redaction_(redaction_of(config_)), held_(redaction_.diagnostics) {}

// The callback is removed before the session is dropped, so the loss caused by the drop itself
// finds no callback in the hub. The hub may outlive the client, because the session's callback
// shares it.
MCPClient::~MCPClient() {
  {
    std::lock_guard l(hub_->mutex);
    hub_->on_lost = nullptr;
  }
  drop_service();
}

void MCPClient::drop_service() {
  // Dropping the last handle ends the connection at once (child killed and reaped, HTTP session deleted).
  std::shared_ptr<Session> session;
  {
    std::lock_guard l(mutex_);
    // The pointer is taken out under the lock and aborted after it is released, so ending the
    // connection does not block other users of the mutex, and a second call finds nothing left to
    // end.
    session = std::exchange(service_, nullptr);
  }
  if (session) session->abort();
}

// Works on the hub alone and not on the client, so a session can report its end after the client
// has been destroyed.
void MCPClient::lost(const std::shared_ptr<Hub>& hub, uint64_t generation, Error cause) {
  std::function<void(Error)> fn;
  {
    std::lock_guard l(hub->mutex);
    // A report counts once and only for the current attempt. If connect() has raised the
    // generation from 1 to 2, a late report from a session started under 1 is ignored; a second
    // report for 2 is ignored too, so the first cause stands.
    if (generation != hub->generation || hub->lost) return;
    hub->lost = cause;
    // While a connection is still being set up the state is left alone; connect() finds the
    // recorded loss itself before it declares success.
    if (hub->state == ClientConnectionState::Connected) hub->state = ClientConnectionState::Disconnected;
    // Copied here and called after the lock is released, so the callback may itself register a new
    // one, which takes the same mutex.
    fn = hub->on_lost;
  }
  if (fn) fn(std::move(cause));
}

// A loss that came before the registration is delivered at once to the new callback. Storing the
// callback and reading the loss under one lock leaves no gap: a loss either finds the callback or
// is found here.
void MCPClient::on_connection_lost(std::function<void(Error)> fn) {
  std::optional<Error> already;
  {
    std::lock_guard l(hub_->mutex);
    hub_->on_lost = fn;
    already = hub_->lost;
  }
  if (already && fn) fn(std::move(*already));
}

// Returns a copy, so the caller can go through the list without a lock while discovery or a
// disconnect replaces it.
std::vector<ToolInfo> MCPClient::tools() const {
  std::lock_guard l(mutex_);
  return tools_;
}
std::vector<ResourceInfo> MCPClient::resources() const {
  std::lock_guard l(mutex_);
  return resources_;
}
std::vector<PromptInfo> MCPClient::prompts() const {
  std::lock_guard l(mutex_);
  return prompts_;
}
MCPServerCapabilities MCPClient::capabilities() const {
  std::lock_guard l(mutex_);
  return {tools_, resources_, prompts_};
}

Task<Status> MCPClient::connect() {
  // A client that is already connected succeeds at once, without a new handshake or fresh lists.
  if (hub_->state == ClientConnectionState::Connected) co_return Status{};
  {
    std::lock_guard l(hub_->mutex);
    hub_->state = ClientConnectionState::Connecting;
    // Must happen before the transport starts, because the handshake reads this number and binds
    // its loss callback to it. Clearing the loss with it keeps the end of an earlier session from
    // failing this attempt.
    ++hub_->generation;
    hub_->lost.reset();
  }
  if (config_.transport_type == TransportType::Stdio) {
    if (auto r = co_await connect_stdio(); !r) {
      drop_service();
      co_return fail("Failed to establish stdio connection: " + r.error());
    }
  } else if (auto r = co_await connect_http(); !r) {
    drop_service();
    co_return fail("Failed to establish HTTP connection: " + r.error());
  }
  if (auto r = co_await verify_connection(); !r) {
    drop_service();
    co_return fail("Connection established but server is not responding properly: " + r.error());
  }
  // Returns no status on purpose: a server that passed the health check stays connected even if
  // some of its listings fail.
  co_await discover_capabilities();
  std::optional<Error> lost;
  {
    std::lock_guard l(hub_->mutex);
    lost = hub_->lost;
    // Testing for a loss and switching to Connected share one lock. A loss that came earlier is
    // seen here and fails the attempt; a later one finds Connected and turns it into Disconnected.
    // Split into two locks, a loss in between would leave a dead session marked as connected.
    if (!lost) hub_->state = ClientConnectionState::Connected;
  }
  if (lost) {
    // It ended while its lists were read: not a connection to keep.
    drop_service();
    co_return fail("Connection established but server is not responding properly: " + lost->text);
  }
  co_return Status{};
}

// On failure error_detail names the stage, as in "initialize: ...", while the returned error
// carries the cause alone. The referenced string must outlive the await; both callers keep it in
// their frames.
Task<Status> MCPClient::handshake(std::unique_ptr<Transport> transport, std::string& error_detail) {
  auto ex = co_await asio::this_coro::executor;
  auto session = Session::create(ex, std::move(transport), redaction_, config_.name);
  uint64_t generation = 0;
  {
    std::lock_guard l(hub_->mutex);
    generation = hub_->generation;
  }
  // Captures the shared hub and the number of this attempt, not the client, so the callback stays
  // valid whatever happens to the client.
  auto on_lost = [hub = hub_, generation](Error cause) { lost(hub, generation, std::move(cause)); };
  if (auto r = co_await session->start(on_lost); !r) {
    error_detail = "transport start: " + r.error();
    co_return fail(r.error());
  }
  auto init = co_await session->initialize(limits_.initialize);
  if (!init) {
    error_detail = "initialize: " + init.error().text;
    co_await session->close();
    co_return fail(std::move(init.error()));
  }
  // The earlier session is ended only once the new one has been initialized, and before the new
  // one is stored, so service_ never refers to a session whose handshake is unfinished.
  drop_service();
  std::lock_guard l(mutex_);
  service_ = std::move(session);
  co_return Status{};
}

Task<Status> MCPClient::connect_stdio() {
  const std::string& name = config_.name;
  LOG_INFO(kClientTarget, "🔌 Connecting to MCP server via stdio: {}", name);
  auto built = build_stdio_command(config_);
  if (!built) co_return fail(built.error());
  process::Command command = std::move(*built);
  // Assignments that are not valid text are left out.
  std::erase_if(command.env, [](const auto& kv) { return !is_valid_utf8(kv.first) || !is_valid_utf8(kv.second); });
  // Used only in log lines; the process itself is started with the full arguments.
  std::string shown = config_.command.value_or("unknown") + " " + redact_args(config_.args);
  LOG_INFO(kClientTarget, "🚀 Starting MCP server '{}' with command: {}", name, shown);
  auto child = process::ChildProcess::spawn(command);
  if (!child) {
    LOG_ERROR(kClientTarget, "❌ Failed to spawn process for MCP server '{}': {}", name, child.error());
    LOG_ERROR(kClientTarget, "Command was: {}", shown);
    co_return fail("Failed to start MCP server '" + name + "': " + child.error());
  }
  std::string detail;
  // The child is moved into the transport, which owns the process from here on, also when the
  // handshake fails.
  if (auto r = co_await handshake(make_stdio_transport(std::move(*child), name, redaction_.diagnostics), detail); !r) {
    LOG_ERROR(kClientTarget, "❌ Failed to initialize service for MCP server '{}': {}", name, r.error());
    co_return fail("Failed to initialize MCP server '" + name + "': " + r.error());
  }
  co_return Status{};
}

Task<Status> MCPClient::connect_http() {
  const std::string& name = config_.name;
  LOG_INFO(kClientTarget, "🔌 Connecting to MCP server via HTTP-Streamable: {}", name);
  if (!config_.url) co_return fail("HTTP-Streamable transport requires URL");
  const std::string& url = *config_.url;
  // Made before the first line that logs an address; the messages below use this form and only the
  // transport gets the full URL.
  std::string shown_url = redact_url(url);
  if (!lower_starts_with(url, "http://") && !lower_starts_with(url, "https://"))
    co_return fail("Invalid URL: only http and https addresses are supported");
  LOG_INFO(kClientTarget, "🚀 Starting HTTP-Streamable MCP server '{}' at URL: {}", name, shown_url);
  std::optional<std::string> authorization;
  if (auto it = config_.headers.find("Authorization"); it != config_.headers.end()) {
    LOG_INFO(kClientTarget, "🔐 Using Authorization header for {}", name);
    LOG_DEBUG(kClientTarget, "Creating transport with auth for URL: {}", shown_url);
    authorization = bearer_header_value(it->second);
  } else {
    LOG_INFO(kClientTarget, "🔓 No Authorization header for {}", name);
    LOG_DEBUG(kClientTarget, "Creating transport without auth for URL: {}", shown_url);
  }
  // Noted now because the header value is moved into the transport before the error branch needs
  // to know whether there was one.
  bool auth = authorization.has_value();
  LOG_INFO(kClientTarget, "📡 Transport created, attempting to serve...");
  std::string detail;
  if (auto r = co_await handshake(make_http_transport(url, std::move(authorization), redaction_.diagnostics), detail); !r) {
    LOG_ERROR(kClientTarget, "❌ Failed to initialize HTTP service for MCP server '{}'", name);
    LOG_ERROR(kClientTarget, "   Error details: {}", detail);
    LOG_ERROR(kClientTarget, "   URL was: {}", shown_url);
    LOG_ERROR(kClientTarget, "   Auth configured: {}", auth);
    std::string lower = detail;
    // Lowered so that the search below matches any capitalization. The match only adds hints to
    // the log and does not change the returned error.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("connection closed") != std::string::npos) {
      LOG_ERROR(kClientTarget,
                "   💡 Connection closed - server may require authentication or the endpoint may be incorrect");
      LOG_ERROR(kClientTarget, "   💡 For SSE endpoints, make sure the URL ends with /sse");
      LOG_ERROR(kClientTarget, "   💡 For regular HTTP endpoints, use /mcp or the base URL");
    }
    co_return fail("Failed to initialize HTTP MCP server '" + name + "': " + r.error());
  }
  LOG_INFO(kClientTarget, "✅ HTTP service initialized successfully for {}", name);
  co_return Status{};
}

// A successful handshake does not prove that the server answers requests, so one real listing is
// made under its own time limit. The answer is only counted for the log; discovery asks again and
// keeps the items.
Task<Status> MCPClient::verify_connection() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard l(mutex_);
    session = service_;
  }
  if (!session) co_return fail("No service connection available");
  const std::string& name = config_.name;
  LOG_INFO(kClientTarget, "🔍 Verifying MCP server connection for: {}", name);
  RequestOptions options;
  options.timeout = limits_.health_check;
  options.timeout_error = "health check timed out";
  auto r = co_await session->request("tools/list", std::nullopt, options);
  if (r) {
    LOG_INFO(kClientTarget, "✅ MCP server {} is healthy and has {} tools available", name, listed_tool_count(*r));
    co_return Status{};
  }
  if (r.error().is(ErrorKind::timed_out)) {
    // The cast drops fractions, so a limit of 1,500 ms is reported as 1 second. The timeout is
    // recognized by the error's kind, not by its text.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits_.health_check).count();
    LOG_ERROR(kClientTarget, "❌ MCP server {} health check timed out after {} seconds", name, secs);
    co_return fail(fmt::format("Server health check timed out after {} seconds", secs));
  }
  LOG_ERROR(kClientTarget, "❌ MCP server {} failed health check: {}", name, r.error().text);
  co_return fail("Server health check failed: " + r.error().text);
}

Task<void> MCPClient::discover_capabilities() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard l(mutex_);
    session = service_;
  }
  if (!session) co_return;
  const std::string& name = config_.name;
  RequestOptions options;
  options.timeout = limits_.listing;
  options.timeout_error = "listing timed out";
  // Over stdio the three go out at once; their answers are read in order.
  std::vector<std::string> listings{"tools/list", "resources/list", "prompts/list"};
  // The answers are read by position: 0 for tools, 1 for resources, 2 for prompts. Changing the
  // order of the names above means changing the calls below with it.
  auto answers = co_await session->requests(std::move(listings), options);
  take_listing(answers[0], tools_from_listing, "tools", logging::log_tools_discovered, name, mutex_, tools_);
  take_listing(answers[1], resources_from_listing, "resources", logging::log_resources_discovered, name, mutex_,
               resources_);
  take_listing(answers[2], prompts_from_listing, "prompts", logging::log_prompts_discovered, name, mutex_, prompts_);
}

// The orderly way to end: it awaits the session's close, where drop_service aborts at once. The
// pointer is taken out first, so requests that start during the close find no session and fail,
// and calling this without a connection only resets the state and the lists.
Task<void> MCPClient::disconnect() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard l(mutex_);
    session = std::exchange(service_, nullptr);
  }
  if (session) co_await session->close();
  {
    std::lock_guard l(hub_->mutex);
    hub_->state = ClientConnectionState::Disconnected;
  }
  std::lock_guard l(mutex_);
  tools_.clear();
  resources_.clear();
  prompts_.clear();
}

Task<Outcome<Json>> MCPClient::send_request(std::string method, std::optional<Json> params, RequestOptions options) {
  std::shared_ptr<Session> session;  // a copy: the request keeps the connection alive while it runs
  {
    std::lock_guard l(mutex_);
    session = service_;
  }
  // Fails at once, without waiting or reconnecting, when no session is stored.
  if (!session) co_return fail("Service not connected");
  co_return co_await session->request(std::move(method), std::move(params), std::move(options));
}

Task<Outcome<Json>> MCPClient::call_tool(std::string name, Json arguments) {
  Json params = named_params(std::move(name), std::move(arguments));
  RequestOptions options;
  options.timeout = limits_.request;
  // The limit goes into the error text here, since the session reports a timeout with the text it
  // is given; 30,000 ms would read "after 30 seconds".
  options.timeout_error = fmt::format("Tool execution timed out after {} seconds",
                                      std::chrono::duration_cast<std::chrono::seconds>(limits_.request).count());
  co_return object_result(co_await send_request("tools/call", std::move(params), std::move(options)), "tool");
}

// Differs from call_tool in taking the limit from the caller instead of the client's settings, and
// in passing on an optional token that can cancel the call.
Task<Outcome<Json>> MCPClient::call_tool_with_timeout(std::string name, Json arguments, uint64_t timeout_seconds,
                                                      std::optional<CancellationToken> cancel) {
  Json params = named_params(std::move(name), std::move(arguments));
  RequestOptions options;
  options.cancel = std::move(cancel);
  options.timeout = std::chrono::seconds(timeout_seconds);
  options.timeout_error = fmt::format("Tool execution timed out after {} seconds", timeout_seconds);
  co_return object_result(co_await send_request("tools/call", std::move(params), std::move(options)), "tool");
}

Task<Outcome<Json>> MCPClient::read_resource(std::string uri) {
  RequestOptions options;
  // Sets a limit but no timeout text of its own, so a timeout is reported with whatever
  // RequestOptions holds by default; get_prompt does the same.
  options.timeout = limits_.request;
  Json params = Json::object();
  params["uri"] = std::move(uri);
  co_return object_result(co_await send_request("resources/read", std::move(params), std::move(options)), "resource");
}

Task<Outcome<Json>> MCPClient::get_prompt(std::string name, Json arguments) {
  Json params = named_params(std::move(name), std::move(arguments));
  RequestOptions options;
  options.timeout = limits_.request;
  co_return object_result(co_await send_request("prompts/get", std::move(params), std::move(options)), "prompt");
}

}  // namespace quillora::mcp
