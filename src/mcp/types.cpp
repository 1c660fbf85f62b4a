/*
 * Converts the MCP records to JSON, and reads the transport type and the server configuration back
 * from it. Reading goes through the serde helpers and returns a Result, so bad input ends as an
 * error text. Larger records are built from smaller ones: the capabilities of a desk call
 * `to_json` of their namespaced items, which in turn wrap a plain tool, resource or prompt. An
 * absent optional becomes null while an empty list or map stays `[]` or `{}`, so a reader can tell
 * the two apart. The transport type has one spelling for the database and another for JSON, and
 * their functions are not interchangeable.
 */
#include "mcp/types.hpp"

#include <fmt/format.h>

#include "serde/record_reader.hpp"
#include "serde/serde.hpp"

namespace quillora::mcp {

namespace {

// Starts from an object, so an empty map is written as `{}` and not as null.
Json text_map(const TextMap& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

Result<TextMap> read_text_map(const Json& v) { return serde::as_map<std::string>(v, serde::as_string); }
Result<std::vector<std::string>> read_text_list(const Json& v) { return serde::as_list<std::string>(v, serde::as_string); }

}  // namespace

// The comparison is exact, case included: the JSON spelling "Stdio" fails here.
Result<TransportType> transport_type_from_db_text(std::string_view text) {
  if (text == "stdio") return TransportType::Stdio;
  if (text == "http-streamable") return TransportType::HttpStreamable;
  return fail(fmt::format("Invalid transport type: {}", text));
}

// Has to stay the inverse of `transport_type_from_db_text`, or a text written here could no longer
// be read back. A third enumerator would come out as "http-streamable" until the condition is
// extended.
std::string transport_type_to_db_text(TransportType t) {
  return t == TransportType::Stdio ? "stdio" : "http-streamable";
}

std::string_view transport_type_json_text(TransportType t) {
  return t == TransportType::Stdio ? "Stdio" : "HttpStreamable";
}

// Takes `"Stdio"` and `{"Stdio": null}` alike, through one name lookup. The name is checked before
// the value, so `{"Foo": 1}` is reported as an unknown variant and `{"Stdio": 1}` as a wrong type.
Result<TransportType> read_transport_type(const Json& v) {
  constexpr const char* kExpected = "expected `Stdio` or `HttpStreamable`";
  auto by_name = [&](const std::string& s) -> Result<TransportType> {
    if (s == "Stdio") return TransportType::Stdio;
    if (s == "HttpStreamable") return TransportType::HttpStreamable;
    return fail(fmt::format("unknown variant `{}`, {}", s, kExpected));
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (!v.is_object()) return fail(serde::invalid_type(v, "string or map"));
  // Has to come before `begin()` is read, since an empty object has no first member.
  if (v.size() != 1) return fail(std::string("invalid value: map, expected map with a single key"));
  QT_TRY(TransportType t, by_name(v.begin().key()));
  if (!v.begin().value().is_null()) return fail(serde::invalid_type(v.begin().value(), "unit variant"));
  return t;
}

Result<MCPServerConfig> MCPServerConfig::from_json(const Json& v) {
  MCPServerConfig c;
  // The array form is read by position, so the order of this list is part of the format: a field
  // inserted in the middle would shift those after it.
  QT_TRY_VOID(serde::read_record(v, "struct MCPServerConfig",
                                 {serde::required("name", c.name, serde::as_string),
                                  serde::required("transport_type", c.transport_type, read_transport_type),
                                  serde::optional("command", c.command, serde::as_string),
                                  serde::required("args", c.args, read_text_list),
                                  serde::required("env", c.env, read_text_map),
                                  serde::optional("working_dir", c.working_dir, serde::as_string),
                                  serde::optional("url", c.url, serde::as_string),
                                  serde::required("headers", c.headers, read_text_map)}));
  return c;
}

// Uses the same eight key names that `from_json` reads, so a rename has to be made in both. `env`
// and `headers` go out in full, with whatever secrets they hold.
Json MCPServerConfig::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["transport_type"] = transport_type_json_text(transport_type);
  j["command"] = or_null(command);
  j["args"] = args;
  j["env"] = text_map(env);
  j["working_dir"] = or_null(working_dir);
  j["url"] = or_null(url);
  j["headers"] = text_map(headers);
  return j;
}

Json MCPServer::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["deskId"] = desk_id;
  j["name"] = name;
  // Already the database text, so the page sees "stdio" here but "Stdio" in a configuration.
  j["transportType"] = transport_type;
  j["isActive"] = is_active;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  j["command"] = or_null(command);
  j["args"] = args;
  j["env"] = text_map(env);
  j["workingDir"] = or_null(working_dir);
  j["url"] = or_null(url);
  j["headers"] = text_map(headers);
  return j;
}

Json ToolInfo::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = or_null(description);
  // Passed on as it is; a tool that was given no schema has the empty object from its initializer.
  j["inputSchema"] = input_schema;
  return j;
}

Json ResourceInfo::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = or_null(description);
  j["uri"] = uri;
  j["mimeType"] = or_null(mime_type);
  return j;
}

Json PromptArgumentInfo::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = or_null(description);
  j["required"] = required;
  return j;
}

Json PromptInfo::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = or_null(description);
  j["arguments"] = to_json_list(arguments);
  return j;
}

Json MCPServerCapabilities::to_json() const {
  Json j = Json::object();
  j["tools"] = to_json_list(tools);
  j["resources"] = to_json_list(resources);
  j["prompts"] = to_json_list(prompts);
  return j;
}

namespace {
// Shared by the three namespaced records, which differ just in the member name `key` and the item
// type. The outer keys are snake_case while the item keeps its own, so a tool gives
// `{"original_name": ..., "tool": {"inputSchema": ...}}`.
template <typename Item>
Json namespaced(const std::string& original, const std::string& ns, const std::string& server_id, const char* key,
                const Item& item) {
  Json j = Json::object();
  j["original_name"] = original;
  j["namespaced_name"] = ns;
  j["server_id"] = server_id;
  j[key] = item.to_json();
  return j;
}
// Keeps "no list given" (null) apart from "a list with nothing in it" (`[]`).
template <typename T>
Json optional_list(const std::optional<std::vector<T>>& l) {
  return l ? to_json_list(*l) : Json(nullptr);
}
}  // namespace

Json NamespacedTool::to_json() const { return namespaced(original_name, namespaced_name, server_id, "tool", tool); }
Json NamespacedResource::to_json() const {
  return namespaced(original_name, namespaced_name, server_id, "resource", resource);
}
Json NamespacedPrompt::to_json() const { return namespaced(original_name, namespaced_name, server_id, "prompt", prompt); }

Json DeskCapabilities::to_json() const {
  Json j = Json::object();
  j["tools"] = to_json_list(tools);
  j["resources"] = to_json_list(resources);
  j["prompts"] = to_json_list(prompts);
  return j;
}

std::string_view server_status_text(ServerStatus s) {
  switch (s) {
    case ServerStatus::Connected: return "Connected";
    case ServerStatus::Disconnected: return "Disconnected";
    case ServerStatus::Connecting: return "Connecting";
    case ServerStatus::Error: return "Error";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer. With no
  // `default` in the switch, compilers can warn when a new status is left out.
  return "Error";
}

Json ServerStatusInfo::to_json() const {
  Json j = Json::object();
  j["server_id"] = server_id;
  j["status"] = server_status_text(status);
  j["error"] = or_null(error);
  // Null means that no capabilities are held, which differs from an object with three empty lists.
  j["capabilities"] = capabilities ? capabilities->to_json() : Json(nullptr);
  return j;
}

Json MCPStatusChangedEvent::to_json() const {
  Json j = Json::object();
  j["desk_id"] = desk_id;
  j["server_id"] = server_id;
  j["server_name"] = server_name;
  // A free string copied as it stands, not passed through `server_status_text`, so whoever fills
  // the event chooses the spelling.
  j["status"] = status;
  j["tools"] = optional_list(tools);
  j["resources"] = optional_list(resources);
  j["prompts"] = optional_list(prompts);
  j["error"] = or_null(error);
  return j;
}

Json MCPStatusSummary::to_json() const {
  Json j = Json::object();
  j["connected"] = connected;
  j["tools_count"] = tools_count;
  j["resources_count"] = resources_count;
  j["prompts_count"] = prompts_count;
  return j;
}

// The member names are the map's keys; each value also carries its own `server_id`, and the two
// are not compared here.
Json to_json(const std::map<std::string, ServerStatusInfo>& statuses) {
  Json o = Json::object();
  for (const auto& [id, info] : statuses) o[id] = info.to_json();
  return o;
}

}  // namespace quillora::mcp
