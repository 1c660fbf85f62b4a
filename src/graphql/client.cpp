#include "graphql/client.hpp"

#include <unicode/unistr.h>

#include <atomic>
#include <memory>

#include "config/app_config.hpp"
#include "graphql/html_entities.hpp"
#include "logging/log.hpp"
#include "logging/redaction.hpp"
#include "logging/url.hpp"

namespace quillora::graphql {

namespace {
constexpr const char* kTarget = "quillora_tallisen::graphql::auth";

// The body in the character set its Content-Type names; UTF-8 when it names none or an unknown one.
std::string body_text(const http::Response& r) {
  std::string type = r.header("content-type").value_or("");
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto p = type.find("charset=");
  if (p == std::string::npos) return r.body;
  std::string charset = type.substr(p + 8);
  charset = charset.substr(0, charset.find_first_of("; "));
  if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return r.body;
  icu::UnicodeString text(r.raw_body.data(), static_cast<int32_t>(r.raw_body.size()), charset.c_str());
  if (text.isBogus()) return r.body;
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool success(long status) { return status >= 200 && status <= 299; }

// The status of the answer's head once it has come (0 before): a failure after the head is a body
// that could not be read (a time-out while reading it among them), not an answer that never came.
using HeadStatus = std::shared_ptr<std::atomic<long>>;
HeadStatus watch_head(http::Request& req) {
  auto seen = std::make_shared<std::atomic<long>>(0);
  req.on_head = [seen](long status) { seen->store(status); };
  return seen;
}

// The failure of a sign-in whose body could not be read after a head with this status.
std::string unread_body_failure(long status, const std::string& cause) {
  if (!success(status)) {
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] HTTP {}: {}", status_text(status), "Unknown error");
    return "Authentication failed: " + status_text(status);
  }
  LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] Failed to parse response: the body could not be read: {}", cause);
  return "Invalid response from server";
}

// The failure of a status outside 200-299, with the body only in the log.
std::string status_failure(const http::Response& r, const SecretSet& secrets) {
  LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] HTTP {}: {}", status_text(r.status), secrets.redact(r.body));
  return "Authentication failed: " + status_text(r.status);
}

// What one exchange sent that must never come back out of it: a backend may echo the variables it
// refuses ("Variable $password got invalid value ...") in an error body or an error message, which
// reach the log and the screen, in any spelling (inside a JSON string, form-encoded); and the user
// info and query values of the endpoint.
SecretSet exchange_secrets(std::string_view endpoint, std::initializer_list<std::string_view> sent) {
  SecretSet secrets;
  for (auto s : sent) secrets.add(s);
  add_url_secrets(secrets, endpoint);
  return secrets;
}
}  // namespace

std::string status_text(long code) {
  std::string_view phrase = http::canonical_reason(code);
  return fmt::format("{} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string request_body(std::string_view query, const Json& variables) {
  Json body = Json::object();
  body["query"] = std::string(query);
  body["variables"] = variables.is_object() ? variables : Json::object();
  return dump_json(body);
}

GraphQLClient GraphQLClient::create() { return GraphQLClient(config::AppConfig::load().backend_url); }

http::Request GraphQLClient::post(const std::string& endpoint, std::string_view query, const Json& variables) {
  http::Request r;
  r.method = "POST";
  r.url = endpoint;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = request_body(query, variables);
  r.timeout = default_timeout;
  return r;
}

Task<Result<AuthPayload>> GraphQLClient::desktop_login_at(std::string endpoint, std::string email,
                                                        std::string password) {
  LOG_INFO(kTarget, "🔐 [GRAPHQL_AUTH] Desktop login attempt to: {}", redact_url(endpoint));
  const SecretSet secrets = exchange_secrets(endpoint, {password});
  const SecretHold held(secrets);
  Json vars = Json::object();
  vars["email"] = std::move(email);
  vars["password"] = std::move(password);
  http::Request req = post(endpoint, desktop_login_query, vars);
  req.timeout = login_timeout;
  auto head = watch_head(req);
  auto r = co_await http::send(std::move(req));
  if (!r && head->load()) co_return fail(unread_body_failure(head->load(), secrets.redact(r.error())));
  if (!r) {
    std::string cause = secrets.redact(r.error());
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] Network error: {}", cause);
    co_return fail("Network error: " + cause);
  }
  if (!success(r->status)) co_return fail(status_failure(*r, secrets));
  // The bytes as they came: a stray byte that is no UTF-8 is refused, never replaced.
  auto resp = read_login_response(r->raw_body);
  if (!resp) {
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] Failed to parse response: {}", resp.error());
    co_return fail("Invalid response from server");
  }
  if (resp->errors && !resp->errors->empty()) {
    std::string message = secrets.redact(resp->errors->front().message);
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] GraphQL error: {}", message);
    co_return fail(message);
  }
  if (!resp->data) {
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] No data in response");
    co_return fail("No data returned from login");
  }
  co_return std::move(*resp->data);
}

Task<Result<AuthPayload>> GraphQLClient::desktop_google_login_at(std::string endpoint, std::string code,
                                                               std::string code_verifier, std::string redirect_uri) {
  LOG_INFO(kTarget, "🔄 [GRAPHQL_AUTH] Exchanging Google auth code with backend at: {}", redact_url(endpoint));
  const SecretSet secrets = exchange_secrets(endpoint, {code, code_verifier});
  const SecretHold held(secrets);
  Json input = Json::object();
  input["code"] = std::move(code);
  input["codeVerifier"] = std::move(code_verifier);
  input["redirectUri"] = std::move(redirect_uri);
  Json vars = Json::object();
  vars["input"] = std::move(input);
  http::Request req = post(endpoint, desktop_google_login_query, vars);
  auto head = watch_head(req);
  auto r = co_await http::send(std::move(req));
  if (!r && head->load()) co_return fail(unread_body_failure(head->load(), secrets.redact(r.error())));
  if (!r) {
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] Network error during Google login: {}", secrets.redact(r.error()));
    co_return fail("Failed to connect to server");
  }
  if (!success(r->status)) co_return fail(status_failure(*r, secrets));
  auto resp = read_google_login_response(r->raw_body);
  if (!resp) {
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] Failed to parse response: {}", resp.error());
    co_return fail("Invalid response from server");
  }
  if (resp->errors) {
    auto errors = *resp->errors;
    for (auto& e : errors) e.message = secrets.redact(e.message);
    std::string form = debug_form(errors);
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] GraphQL errors: {}", form);
    co_return fail("Authentication failed: " + form);
  }
  if (!resp->data) {
    LOG_ERROR(kTarget, "❌ [GRAPHQL_AUTH] No data in response");
    co_return fail("No data returned from Google login");
  }
  co_return std::move(*resp->data);
}

Task<Result<std::vector<GlobalServer>>> GraphQLClient::get_global_servers_at(std::string endpoint, std::string token) {
  LOG_INFO(kTarget, "🌐 [GRAPHQL_AUTH] Fetching global servers");
  const SecretSet secrets = exchange_secrets(endpoint, {token});
  const SecretHold held(secrets);
  http::Request req = post(endpoint, global_servers_query, Json::object());
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto head = watch_head(req);
  auto r = co_await http::send(std::move(req));
  if (!r && head->load()) co_return fail("Failed to read response: " + secrets.redact(r.error()));
  if (!r) co_return fail("Network error: " + secrets.redact(r.error()));
  // The status is not looked at: every answer's body is read as an envelope.
  std::string text = decode_html_entities(body_text(*r));
  LOG_INFO(kTarget, "📋 [GRAPHQL_AUTH] Response received and decoded ({} chars)", text.size());
  auto resp = read_global_servers_response(text);
  if (!resp) co_return fail("Invalid response: " + resp.error());
  if (resp->errors && !resp->errors->empty()) co_return fail(secrets.redact(resp->errors->front().message));
  if (!resp->data) co_return fail("No data returned");
  co_return std::move(*resp->data);
}

}  // namespace quillora::graphql
