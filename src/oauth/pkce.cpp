/*
 * Builds the secret and the matching challenge of a sign-in: the verifier is drawn character by
 * character, then its finished text is hashed and encoded, so both halves belong together.
 */
#include "oauth/pkce.hpp"

#include <openssl/evp.h>

#include "runtime/base64url.hpp"
#include "runtime/ids.hpp"

namespace quillora::oauth {

std::string random_alphanumeric(size_t length) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out += kChars[ids::random_below(kChars.size())];
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  // The buffer has room for the longest digest; len limits the encoding to the 32 bytes SHA-256
  // wrote.
  return base64url::encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

PkcePair generate_pkce_pair() {
  PkcePair p;
  p.verifier = random_alphanumeric(pkce_verifier_length);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

}  // namespace quillora::oauth
