#pragma once
// The installation-bound vault key: the identity file machine.id, its salted hash, and the
// PBKDF2-HMAC-SHA256 derivation of the 32-byte AES-256 key.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillora::vault {

inline constexpr const char* machine_id_file_name = "machine.id";
inline constexpr size_t key_size = 32;
inline constexpr unsigned key_derivation_iterations = 100'000;

// 32 bytes of key material, wiped when it goes out of scope.
struct KeyBytes {
  std::array<unsigned char, key_size> bytes{};
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes();
};

// Overwrites a text holding secret material before it is dropped.
void wipe(std::string& s);

// The fixed salt mixed into the identity before hashing (28 ASCII characters).
std::string_view identity_salt();
// The fixed salt of the key derivation (31 ASCII characters), assembled anew at every call.
std::string key_derivation_salt();

// 64 lower-case hex digits of SHA-256(identity || identity salt).
std::string hash_machine_id(std::string_view identity);

// Derives the vault key from the identity text.
Status derive_vault_key(std::string_view identity, KeyBytes& out);

// The identity text of this installation: the whole content of `dir/machine.id`, read untrimmed.
// When the file is missing, the folder (0700) and the file (0600, a new UUID v4, no line end) are
// created. The file is put in place with link(2), so two first opens at once end with the one
// identity that won, and an existing file is never rewritten.
Result<std::string> load_or_create_machine_id(const std::filesystem::path& dir);

}  // namespace quillora::vault
