#pragma once
// The backend's GraphQL envelope and the records of its answers, read strictly: members in any
// order, unknown members skipped, a known member repeated or of the wrong type refused, a required
// member missing or null refused, and one bad record refusing the whole answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graphql/strict_json.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::graphql {

using Node = StrictDocument::Node;

struct GraphQLError {
  std::string message;
};

// `GraphQLError { message: "..." }` entries in "[", ", ", "]".
std::string debug_form(const std::vector<GraphQLError>& errors);

template <typename T>
struct GraphQLResponse {
  std::optional<T> data;
  std::optional<std::vector<GraphQLError>> errors;
};

struct Organization {
  std::string id;
  std::string name;
};

struct BackendUser {
  std::string id;
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::string role;
  std::optional<Organization> organization;
};

struct AuthPayload {
  std::string jwt;
  BackendUser user;
};

struct ToolsInfo {
  int32_t count = 0;
  std::string summary;
  std::vector<std::string> list;
};

struct TallisenMetadata {
  std::optional<Json> credential_docs;
  std::optional<std::string> last_updated;
  std::optional<std::string> auth_method;
  std::optional<std::string> transport_method;
  std::optional<std::string> version;
  std::optional<std::string> provider;
};

struct GlobalServer {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string status;
  std::string project_id;
  std::string organization_id;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::string npm_package_name;
  std::string npm_version;
  std::string template_id;
  ToolsInfo tools_info;
  Json config;  // any value, null included
  std::optional<std::vector<std::string>> use_cases;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> server_category;
  std::optional<std::string> brand_fetch;
  std::optional<TallisenMetadata> tallisen_metadata;

  // All twenty members in declaration order; objects inside config and credentialDocs sorted by name.
  Json to_json() const;
};

// The data records of the three operations.
Result<AuthPayload> read_desktop_login(const Node& data);         // {"desktopLogin": AuthPayload}
Result<AuthPayload> read_desktop_google_login(const Node& data);  // {"desktopGoogleLogin": AuthPayload}
Result<std::vector<GlobalServer>> read_global_servers(const Node& data);  // {"globalServers": [...]}

// Reads a whole body as the envelope around the data record that `read_data` reads.
template <typename T>
using DataReader = Result<T> (*)(const Node&);

Result<GraphQLResponse<AuthPayload>> read_login_response(std::string_view body);
Result<GraphQLResponse<AuthPayload>> read_google_login_response(std::string_view body);
Result<GraphQLResponse<std::vector<GlobalServer>>> read_global_servers_response(std::string_view body);

// A JSON value with every object's members in ascending byte order of their names.
Json sorted_json(const Json& v);

}  // namespace quillora::graphql
