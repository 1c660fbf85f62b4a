#pragma once
// The backend's GraphQL endpoint: one client per command, one POST per operation, no retries, no
// caching, nothing shared between clients. No log line carries variables, bodies or tokens.
#include <chrono>
#include <string>
#include <vector>

#include "graphql/records.hpp"
#include "runtime/http_client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::graphql {

inline constexpr std::chrono::milliseconds default_timeout{3'000};
inline constexpr std::chrono::milliseconds login_timeout{30'000};

inline constexpr const char* desktop_login_query =
    "mutation DesktopLogin($email: String!, $password: String!) { desktopLogin(desktopLoginInput: { email: $email, "
    "password: $password }) { jwt user { id email firstName lastName role organization { id name } } } }";
inline constexpr const char* desktop_google_login_query =
    "mutation DesktopGoogleLogin($input: DesktopGoogleLoginInput!) { desktopGoogleLogin(input: $input) { jwt user { "
    "id email firstName lastName role organization { id name } } } }";
inline constexpr const char* global_servers_query =
    "query GetGlobalServers { globalServers { id name description category status projectId organizationId "
    "createdBy createdAt updatedAt npmPackageName npmVersion templateId toolsInfo config useCases tags "
    "serverCategory brandFetch tallisenMetadata } }";

// "401 Unauthorized"; a code without a standard phrase is followed by "<unknown status code>".
std::string status_text(long code);

// The compact request body: {"query": ..., "variables": {...}}.
std::string request_body(std::string_view query, const Json& variables);

class GraphQLClient {
 public:
  // Loads the configuration afresh and keeps only its backend address.
  static GraphQLClient create();
  explicit GraphQLClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  const std::string& endpoint() const { return endpoint_; }

  // Each operation copies the endpoint into its task, so the task may outlive the client (a
  // client made for one call and dropped before the task runs).
  Task<Result<AuthPayload>> desktop_login(std::string email, std::string password) const {
    return desktop_login_at(endpoint_, std::move(email), std::move(password));
  }
  Task<Result<AuthPayload>> desktop_google_login(std::string code, std::string code_verifier,
                                                 std::string redirect_uri) const {
    return desktop_google_login_at(endpoint_, std::move(code), std::move(code_verifier), std::move(redirect_uri));
  }
  Task<Result<std::vector<GlobalServer>>> get_global_servers(std::string token) const {
    return get_global_servers_at(endpoint_, std::move(token));
  }

 private:
  static Task<Result<AuthPayload>> desktop_login_at(std::string endpoint, std::string email, std::string password);
  static Task<Result<AuthPayload>> desktop_google_login_at(std::string endpoint, std::string code,
                                                           std::string code_verifier, std::string redirect_uri);
  static Task<Result<std::vector<GlobalServer>>> get_global_servers_at(std::string endpoint, std::string token);
  static http::Request post(const std::string& endpoint, std::string_view query, const Json& variables);
  std::string endpoint_;
};

}  // namespace quillora::graphql
