#pragma once
// Signs backend tokens in tests with a key pair made at run time; QUILLORA_AUTH_TOKEN_PUBKEY holds
// the public half (PEM) for the signer's life.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "runtime/base64url.hpp"
#include "runtime/json.hpp"
#include "support/environment.hpp"
#include "support/secret_watch.hpp"

namespace quillora::testing {

class TokenSigner {
 public:
  enum class Kind { Ed25519, Rsa };
  explicit TokenSigner(Kind kind = Kind::Ed25519, bool install = true) : kind_(kind), installed_(install) {
    key_ = kind == Kind::Rsa ? EVP_RSA_gen(2048) : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_) throw std::runtime_error("key generation failed");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    if (install) set_env("QUILLORA_AUTH_TOKEN_PUBKEY", pem_);
  }
  ~TokenSigner() {
    if (installed_) unset_env("QUILLORA_AUTH_TOKEN_PUBKEY");
    EVP_PKEY_free(key_);
  }
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  const std::string& public_pem() const { return pem_; }

  // header.payload.signature with the payload's compact JSON.
  std::string sign(const Json& claims) const { return sign_text(dump_json(claims)); }
  // The same with more header parameters.
  std::string sign_with_header(const Json& claims, const Json& extra_header) const {
    return sign_text(dump_json(claims), extra_header);
  }
  std::string sign_text(const std::string& payload_text, const Json& extra_header = Json::object()) const {
    Json header = {{"alg", kind_ == Kind::Rsa ? "RS256" : "EdDSA"}, {"typ", "JWT"}};
    for (auto it = extra_header.begin(); it != extra_header.end(); ++it) header[it.key()] = it.value();
    std::string signed_part = base64url::encode(dump_json(header)) + "." + base64url::encode(payload_text);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, kind_ == Kind::Rsa ? EVP_sha256() : nullptr, nullptr, key_);
    auto* in = reinterpret_cast<const unsigned char*>(signed_part.data());
    EVP_DigestSign(ctx, nullptr, &len, in, signed_part.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, signed_part.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    std::string token = signed_part + "." + base64url::encode(sig);
    watch_secret(token);  // a backend token: no log line of a sign-in test may hold it
    return token;
  }

 private:
  Kind kind_;
  bool installed_;
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

// An unsigned token whose payload is the given text (the local expiry check reads only the payload).
inline std::string unsigned_token(const std::string& payload_text) {
  std::string token = base64url::encode(R"({"alg":"none"})") + "." + base64url::encode(payload_text) + ".c2ln";
  watch_secret(token);
  return token;
}

inline int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quillora::testing
