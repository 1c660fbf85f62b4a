#pragma once
// Checks an API key against its provider with one minimal live request (one output token for "Hi")
// before the user saves it. Stores nothing and logs nothing.
#include <string>

#include "llm/provider.hpp"
#include "runtime/http_client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::llm {

// The request that checks the key (addresses from the provider base-address settings).
http::Request validation_request(LLMProvider provider, std::string_view api_key);

// The text of a non-2xx answer, by the provider's own table.
std::string validation_failure(LLMProvider provider, long status, std::string_view body);

// True when the provider accepted the key, else one error text. No request time-out: a provider
// that keeps the connection open keeps the call waiting.
Task<Result<bool>> validate_llm_api_key(LLMProvider provider, std::string api_key);

}  // namespace quillora::llm
