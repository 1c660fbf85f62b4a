#pragma once
// The PKCE pair of one Google sign-in attempt (RFC 7636, method S256).
#include <string>
#include <string_view>

namespace quillora::oauth {

inline constexpr size_t pkce_verifier_length = 128;

struct PkcePair {
  std::string verifier;   // 128 letters and digits; a secret of the running sign-in, never logged
  std::string challenge;  // base64url (no padding) of SHA-256(verifier): 43 characters
};

PkcePair generate_pkce_pair();
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// Letters and digits drawn uniformly from the secure random source (also the sign-in's `state`).
std::string random_alphanumeric(size_t length);

}  // namespace quillora::oauth
