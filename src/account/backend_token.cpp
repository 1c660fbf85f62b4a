#include "account/backend_token.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "db/app_settings.hpp"
#include "logging/log.hpp"
#include "runtime/base64url.hpp"
#include "runtime/settings.hpp"
#include "vault/credential_vault.hpp"
#include "vault/encoding.hpp"

namespace quillora::account {

namespace {
constexpr const char* kTokenTarget = "quillora_tallisen::commands::auth";

std::vector<std::string_view> split_token(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A time claim ("exp", "nbf") as a signed 64-bit integer; anything else counts as no claim.
std::optional<int64_t> time_claim(const Json& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(name);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(it->get<uint64_t>());
  return std::nullopt;
}

std::optional<int64_t> exp_claim(const Json& payload) { return time_claim(payload, "exp"); }

// How far the backend's clock may run ahead of ours before a token that is not valid yet is refused.
constexpr int64_t kNotBeforeLeewaySeconds = 60;

// Seconds from now until `exp`, computed wide; none when it does not fit 64 bits.
std::optional<int64_t> seconds_until(int64_t exp, int64_t now) {
  __int128 remaining = static_cast<__int128>(exp) - now;
  if (remaining > std::numeric_limits<int64_t>::max() || remaining < std::numeric_limits<int64_t>::min())
    return std::nullopt;
  return static_cast<int64_t>(remaining);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

KeyPtr load_public_key(const std::string& text) {
  if (text.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return nullptr;
    KeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
  }
  auto der = vault::base64_decode(text);
  if (!der) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return KeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
}

bool verify_signature(EVP_PKEY* key, const EVP_MD* md, std::string_view signed_part, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}
}  // namespace

Result<std::string> protect_token(std::string_view token) {
  QT_TRY(auto vault, vault::CredentialVault::open());
  return vault.seal_text(token);
}

Result<std::string> read_stored_token(std::string_view stored) {
  if (split_token(stored).size() == 3) return std::string(stored);  // plain, from an earlier version
  QT_TRY(auto vault, vault::CredentialVault::open());
  return vault.open_text(stored);
}

Result<Json> token_payload(std::string_view token) {
  auto parts = split_token(token);
  if (parts.size() != 3) return fail("Invalid token format");
  auto bytes = base64url::decode(parts[1]);
  if (!bytes) return fail("Failed to decode token: " + bytes.error());
  if (auto utf8 = vault::check_utf8(*bytes); !utf8) return fail("Invalid token payload: " + utf8.error());
  auto payload = parse_json(*bytes);
  if (!payload) return fail("Failed to parse token payload: " + payload.error());
  return std::move(*payload);
}

Status verify_token(std::string_view token, const Json& payload) {
  auto parts = split_token(token);
  if (parts.size() != 3) return fail("Invalid token format");
  std::string key_text = settings::auth_token_pubkey();
  if (key_text.empty()) return fail("Invalid token: no token verification key is configured");
  KeyPtr key = load_public_key(key_text);
  if (!key) return fail("Invalid token: the token verification key cannot be read");

  auto header_bytes = base64url::decode(parts[0]);
  auto header = header_bytes ? parse_json(*header_bytes) : Result<Json>(fail(header_bytes.error()));
  if (!header || !header->is_object() || !(*header)["alg"].is_string()) return fail("Invalid token: unreadable header");
  // Extensions named critical must be understood (RFC 7515, 4.1.11); this reader knows none.
  if (header->contains("crit")) return fail("Invalid token: critical header parameters are not understood");
  std::string alg = (*header)["alg"].get<std::string>();
  int type = EVP_PKEY_get_base_id(key.get());
  const EVP_MD* md = nullptr;
  if (alg == "RS256" && type == EVP_PKEY_RSA) md = EVP_sha256();
  else if (alg == "EdDSA" && type == EVP_PKEY_ED25519) md = nullptr;
  else return fail("Invalid token: signature algorithm " + alg + " is not accepted");

  auto signature = base64url::decode(parts[2]);
  std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!signature || !verify_signature(key.get(), md, signed_part, *signature))
    return fail("Invalid token: signature verification failed");

  if (payload.is_object() && payload.contains("exp")) {
    auto exp = exp_claim(payload);
    if (!exp) return fail("Invalid token: unreadable expiry claim");
    auto remaining = seconds_until(*exp, unix_now());
    if (!remaining || *remaining <= 0) return fail("Invalid token: expired");
  }
  if (payload.is_object() && payload.contains("nbf")) {
    auto nbf = time_claim(payload, "nbf");
    if (!nbf) return fail("Invalid token: unreadable not-before claim");
    auto wait = seconds_until(*nbf, unix_now());
    if (!wait || *wait > kNotBeforeLeewaySeconds) return fail("Invalid token: not valid yet");
  }
  return {};
}

bool is_jwt_valid(std::string_view token) {
  auto parts = split_token(token);
  if (parts.size() != 3) {
    LOG_WARN(kTokenTarget, "⚠️ [AUTH] Invalid JWT format");
    return false;
  }
  auto bytes = base64url::decode(parts[1]);
  if (!bytes) {
    LOG_ERROR(kTokenTarget, "❌ [AUTH] Failed to decode JWT payload");
    return false;
  }
  auto payload = parse_json(*bytes);
  if (!payload) {
    LOG_ERROR(kTokenTarget, "❌ [AUTH] Failed to parse JWT payload as JSON");
    return false;
  }
  LOG_DEBUG(kTokenTarget, "🔍 [AUTH] JWT payload claims: {} bytes", bytes->size());
  auto exp = exp_claim(*payload);
  if (!exp) {
    LOG_WARN(kTokenTarget, "⚠️ [AUTH] JWT has no expiry claim");
    return false;
  }
  int64_t now = unix_now();
  auto remaining = seconds_until(*exp, now);
  if (!remaining) {
    // So far in the past (or future) that the distance does not fit: not a token to trust.
    LOG_ERROR(kTokenTarget, "❌ [AUTH] JWT expiry claim is out of range (exp={}, now={})", *exp, now);
    return false;
  }
  int64_t days = *remaining / 86'400;
  LOG_INFO(kTokenTarget, "🕐 [AUTH] JWT expiry check: exp={}, now={}, seconds_until_expiry={}", *exp, now, *remaining);
  if (*remaining <= 0) {
    uint64_t ago = static_cast<uint64_t>(-(*remaining + 1)) + 1;
    LOG_ERROR(kTokenTarget, "❌ [AUTH] JWT has expired ({} seconds ago)", *remaining == 0 ? 0 : ago);
    return false;
  }
  if (*remaining < 259'200) {
    LOG_WARN(kTokenTarget, "⚠️ [AUTH] JWT expires in {} days ({} seconds)", days, *remaining);
    return true;
  }
  LOG_INFO(kTokenTarget, "✅ [AUTH] JWT is valid for {} more days", days);
  return true;
}

Status clear_sign_in_settings(db::Connection& conn) {
  return db::clear_settings(conn,
                            {"jwt_token", "backend_user_id", "backend_user_email", "organization_id", "organization_name"});
}

}  // namespace quillora::account
