#pragma once
// The plain records that the MCP code hands around and sends to the page, with their JSON forms.
// Key case differs per record and the page relies on it: the server configuration is snake_case,
// the stored server and the tool and resource items camelCase, statuses, events, namespaced
// records and the summary snake_case. Keys are written in declaration order; absent optionals as null.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::mcp {

// How a server is reached. JSON texts "Stdio"/"HttpStreamable"; database texts "stdio"/"http-streamable".
enum class TransportType { Stdio, HttpStreamable };

// Exactly "stdio" or "http-streamable"; anything else fails with "Invalid transport type: {text}".
Result<TransportType> transport_type_from_db_text(std::string_view text);
std::string transport_type_to_db_text(TransportType t);
std::string_view transport_type_json_text(TransportType t);
// The JSON reading: "Stdio", "HttpStreamable", or a one-key object of either with a null value.
Result<TransportType> read_transport_type(const Json& v);

using TextMap = std::map<std::string, std::string>;

// One server's configuration as the page sends it (secrets in the clear, in memory only).
struct MCPServerConfig {
  std::string name;
  TransportType transport_type = TransportType::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  TextMap env;
  std::optional<std::string> working_dir;
  std::optional<std::string> url;
  TextMap headers;

  // Reads the object form (unknown keys ignored) or the array of the eight fields in order.
  static Result<MCPServerConfig> from_json(const Json& v);
  Json to_json() const;
};

// One stored server as the page receives it.
struct MCPServer {
  int64_t id = 0;
  std::string desk_id;
  std::string name;
  std::string transport_type;  // the database text
  bool is_active = true;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> command;
  std::vector<std::string> args;
  TextMap env;
  std::optional<std::string> working_dir;
  std::optional<std::string> url;
  TextMap headers;
  Json to_json() const;
};

struct ToolInfo {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();
  Json to_json() const;
  bool operator==(const ToolInfo&) const = default;
};

struct ResourceInfo {
  std::string name;
  std::optional<std::string> description;
  std::string uri;
  std::optional<std::string> mime_type;
  Json to_json() const;
  bool operator==(const ResourceInfo&) const = default;
};

struct PromptArgumentInfo {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
  Json to_json() const;
  bool operator==(const PromptArgumentInfo&) const = default;
};

struct PromptInfo {
  std::string name;
  std::optional<std::string> description;
  std::vector<PromptArgumentInfo> arguments;
  Json to_json() const;
  bool operator==(const PromptInfo&) const = default;
};

struct MCPServerCapabilities {
  std::vector<ToolInfo> tools;
  std::vector<ResourceInfo> resources;
  std::vector<PromptInfo> prompts;
  Json to_json() const;
};

struct NamespacedTool {
  std::string original_name;
  std::string namespaced_name;
  std::string server_id;
  ToolInfo tool;
  Json to_json() const;
};

struct NamespacedResource {
  std::string original_name;
  std::string namespaced_name;
  std::string server_id;
  ResourceInfo resource;
  Json to_json() const;
};

struct NamespacedPrompt {
  std::string original_name;
  std::string namespaced_name;
  std::string server_id;
  PromptInfo prompt;
  Json to_json() const;
};

struct DeskCapabilities {
  std::vector<NamespacedTool> tools;
  std::vector<NamespacedResource> resources;
  std::vector<NamespacedPrompt> prompts;
  Json to_json() const;
};

enum class ServerStatus { Connected, Disconnected, Connecting, Error };
std::string_view server_status_text(ServerStatus s);

struct ServerStatusInfo {
  std::string server_id;
  ServerStatus status = ServerStatus::Disconnected;
  std::optional<std::string> error;
  std::optional<MCPServerCapabilities> capabilities;
  std::chrono::steady_clock::time_point last_updated = std::chrono::steady_clock::now();  // never written
  Json to_json() const;
};

// The payload of "mcp_status_changed".
struct MCPStatusChangedEvent {
  std::string desk_id;
  std::string server_id;
  std::string server_name;
  std::string status;
  std::optional<std::vector<ToolInfo>> tools;
  std::optional<std::vector<ResourceInfo>> resources;
  std::optional<std::vector<PromptInfo>> prompts;
  std::optional<std::string> error;
  Json to_json() const;
};

struct MCPStatusSummary {
  bool connected = false;
  uint64_t tools_count = 0;
  uint64_t resources_count = 0;
  uint64_t prompts_count = 0;
  Json to_json() const;
};

// A list of records as a JSON array.
template <typename T>
Json to_json_list(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i.to_json());
  return a;
}

Json to_json(const std::map<std::string, ServerStatusInfo>& statuses);

}  // namespace quillora::mcp
