/*
 * Judges a key by the status of one small request. validate_llm_api_key first turns away a key
 * with the wrong prefix or unsafe characters without any traffic, then sends what
 * validation_request builds; a 2xx status means true, and validation_failure words the others.
 * Gemini differs from the other two: its key travels in the address, and a bad key is recognised
 * under status 400 instead of 401. The secrets must be gathered before the request is moved into
 * the send, and error texts are redacted on their way out.
 */
#include "llm/key_validation.hpp"

#include "llm/api_keys.hpp"
#include "logging/redaction.hpp"
#include "runtime/settings.hpp"

namespace quillora::llm {

namespace {

using SortedJson = nlohmann::json;  // request bodies: keys in ascending order

// "401 Unauthorized"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status) {
  std::string_view reason = http::canonical_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// Status 500 with the body "oops" gives "API validation failed: 500 Internal Server Error - oops".
std::string generic_failure(long status, std::string_view body) {
  return fmt::format("API validation failed: {} - {}", status_text(status), body);
}

}  // namespace

http::Request validation_request(LLMProvider provider, std::string_view api_key) {
  http::Request r;
  r.method = "POST";
  SortedJson body;
  switch (provider) {
    case LLMProvider::Anthropic:
      r.url = settings::anthropic_base_url() + "/v1/messages";
      r.headers = {{"x-api-key", std::string(api_key)},
                   {"Content-Type", "application/json"},
                   {"anthropic-version", "2023-06-01"}};
      // In a brace list, pairs that start with a string become an object's members; the explicit
      // array() makes the list around that object a JSON array.
      body = {{"model", "claude-3-7-sonnet-latest"},
              {"max_tokens", 1},
              {"messages", SortedJson::array({{{"role", "user"}, {"content", "Hi"}}})}};
      break;
    case LLMProvider::Gemini:
      r.url = settings::gemini_base_url() + "/v1beta/models/gemini-2.5-flash:generateContent?key=" +
              http::percent_encode(api_key);
      r.headers = {{"Content-Type", "application/json"}};
      body = {{"contents", SortedJson::array({{{"role", "USER"}, {"parts", SortedJson::array({{{"text", "Hi"}}})}}})},
              {"generationConfig", {{"maxOutputTokens", 1}}}};
      break;
    case LLMProvider::OpenAI:
      r.url = settings::openai_base_url() + "/v1/chat/completions";
      r.headers = {{"Authorization", "Bearer " + std::string(api_key)}, {"Content-Type", "application/json"}};
      body = {{"model", "gpt-4o"},
              {"messages", SortedJson::array({{{"role", "user"}, {"content", "Hi"}}})},
              {"max_tokens", 1}};
      break;
  }
  r.body = dump_json(body);
  r.timeout = std::nullopt;
  return r;
}

std::string validation_failure(LLMProvider provider, long status, std::string_view body) {
  // These two statuses read the same for all providers, so they are settled before the provider is
  // looked at.
  if (status == 403) return "API key does not have sufficient permissions";
  if (status == 429) return "Rate limit exceeded. Please try again later.";
  if (provider == LLMProvider::Gemini) {
    // Status 400 covers more than a bad key, so the body decides: with API_KEY_INVALID in it the
    // key is blamed, otherwise the body is quoted. A 401 from Gemini gets the generic text.
    if (status == 400)
      return body.find("API_KEY_INVALID") != std::string_view::npos ? std::string("Invalid API key")
                                                                     : fmt::format("Bad request: {}", body);
    return generic_failure(status, body);
  }
  if (status == 401) return "Invalid API key";
  return generic_failure(status, body);
}

// The key is taken by value so that it lives in the coroutine across the wait; a view could
// outlast the caller's string.
Task<Result<bool>> validate_llm_api_key(LLMProvider provider, std::string api_key) {
  if (!api_key.starts_with(api_key_prefix(provider)))
    co_return fail(fmt::format("Invalid API key format for {}", provider_display_name(provider)));
  // Refused before any request, whichever way the key would travel.
  if (!http::is_safe_header_text(api_key))
    co_return fail(std::string("Failed to validate API key: the key contains a line break or NUL character"));
  http::Request request = validation_request(provider, api_key);
  // A 2xx status is the answer: the body is not waited for.
  request.success_at_head = true;
  // The address carries the Gemini key: it goes, as does every spelling of the key a peer echoes
  // back, and no log line carries it while the check runs.
  SecretSet secrets{request.url, api_key};
  add_url_secrets(secrets, request.url);
  // Must be a named variable: it lasts until the coroutine ends and so spans the wait below, while
  // a temporary would be released at once.
  const SecretHold held(secrets);
  auto response = co_await http::send(std::move(request));
  if (!response) co_return fail("Failed to validate API key: " + secrets.redact(response.error()));
  if (response->status >= 200 && response->status <= 299) co_return true;
  // The text may quote the provider's answer, so it is redacted as a whole after it is put
  // together.
  co_return fail(secrets.redact(validation_failure(provider, response->status, response->body)));
}

}  // namespace quillora::llm
