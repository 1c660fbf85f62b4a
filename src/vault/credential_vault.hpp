#pragma once
// The opened credential vault: AES-256-GCM under the installation key, and the rows of
// `credentials_vault` that hold the sealed secrets.
//
// Sealed secret: 12-byte nonce, ciphertext (as long as the plaintext), 16-byte tag. Stored form:
// that, in padded standard base64. No error text and no log line carries a secret or a stored form.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "vault/vault_key.hpp"

namespace quillora::vault {

inline constexpr size_t nonce_size = 12;
inline constexpr size_t tag_size = 16;
inline constexpr uint64_t max_plaintext_size = uint64_t{1} << 36;

// The one text behind "Encryption failed: " and "Decryption failed: "; it tells nothing apart.
inline constexpr const char* cipher_error_text = "cipher operation failed";

class CredentialVault {
 public:
  // Opens the vault: reads (or creates) machine.id in the application data folder and derives the
  // key. Nothing is cached: every open reads the file and runs the derivation again.
  static Result<CredentialVault> open();
  // A vault under a key derived from the given identity text (no file is read).
  static Result<CredentialVault> from_identity(std::string_view identity);

  CredentialVault(CredentialVault&& other) noexcept;
  CredentialVault& operator=(CredentialVault&&) = delete;
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;
  ~CredentialVault() = default;

  // Seals one secret under a fresh random nonce.
  Result<std::string> encrypt(std::string_view plaintext) const;
  // Opens one sealed secret; the plaintext is released only after the tag verified.
  Result<std::string> decrypt(std::string_view sealed) const;
  // The stored form of a secret, and back (base64, decryption, UTF-8 check, in that order).
  Result<std::string> seal_text(std::string_view plaintext) const;
  Result<std::string> open_text(std::string_view stored) const;

  // ---- rows of credentials_vault (each opens its own database connection) ----
  Result<std::string> store_credential(std::string_view value, std::string_view provider,
                                       std::string_view display_name, const std::optional<Json>& metadata) const;
  Result<std::string> get_credential(std::string_view vault_id) const;
  Status update_credential(std::string_view vault_id, std::string_view value) const;
  Status delete_credential(std::string_view vault_id) const;
  // One secret per environment variable, provider = server name; stops at the first failure (the
  // entries stored before it stay).
  Result<std::map<std::string, std::string>> store_mcp_env_vars(const std::map<std::string, std::string>& env,
                                                                std::string_view desk_id,
                                                                std::string_view server_name) const;
  // Name -> plaintext for a map of name -> vault id; all or nothing.
  Result<std::map<std::string, std::string>> resolve_env_vars(const std::map<std::string, std::string>& ids) const;
  // Deletes every entry whose id is not in `referenced` and gives how many were deleted. A single
  // deletion that fails is skipped and not counted.
  Result<uint32_t> cleanup_orphaned(const std::vector<std::string>& referenced) const;

 private:
  CredentialVault() = default;
  KeyBytes key_;
};

// The compact text stored in the metadata column: keys in ascending order, no spaces.
std::string metadata_text(const Json& metadata);

// Serialises "store a secret, then write the reference to it" against the orphan clean-up, which
// holds it for its whole run. Every caller that stores a secret and then records its vault id in
// `app_settings` or an `mcp_servers` row takes a ReferenceGuard around both steps. Blocking code
// only (never held across a co_await); not recursive.
std::mutex& reference_lock();

class ReferenceGuard {
 public:
  ReferenceGuard() : lock_(reference_lock()) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace quillora::vault
