#pragma once
// Addresses of outside services: built in, replaceable through the environment.
#include <string>
#include <string_view>

namespace quillora::settings {

// Accepts https:// anywhere and http:// only for loopback hosts.
bool is_acceptable_url(std::string_view url);
bool is_loopback_host(std::string_view host);

// The built-in value, or the environment variable's value when it is an acceptable address.
// A refused value is logged (without the value itself when `secret`).
std::string url_setting(const char* env_name, const char* built_in, bool secret = false);

std::string backend_url();
std::string web_app_url();
std::string analytics_url();
std::string analytics_app_key();
std::string anthropic_base_url();
std::string gemini_base_url();
std::string openai_base_url();
std::string google_auth_url();
std::string feedback_webhook_url();
std::string update_url();
std::string avatar_url();
// The Google OAuth client id for an environment name: "prod" and "production" (exactly) take the
// production id, every other name the default one.
std::string google_client_id(std::string_view environment);
// The public key that checks backend token signatures: QUILLORA_AUTH_TOKEN_PUBKEY, else the build
// setting; empty when none is configured.
std::string auth_token_pubkey();

}  // namespace quillora::settings
