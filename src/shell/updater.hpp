#pragma once
// Self-update: the manifest at the update address, minisign signatures (Ed25519 over the BLAKE2b-512
// of the package, and over signature + trusted comment), version order, and an atomic replace of
// the installed program. Nothing is written before the package is verified.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::shell::updater {

// The platform key of this build in a manifest's "platforms" map.
std::string platform_key();

// Semantic-version precedence: negative, zero or positive. Fails for a text that is no version.
Result<int> compare_versions(std::string_view a, std::string_view b);

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};
// A minisign public key: the key file's text, its key line alone, or the base64 of the file.
Result<PublicKey> parse_public_key(std::string_view text);

struct Signature {
  bool prehashed = true;  // "ED": the signature covers BLAKE2b-512(file); "Ed": the file itself
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};
// A minisign signature file: its text or the base64 of it.
Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the signature over the data and the global signature over the trusted comment.
Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data);

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  Json raw;
};
// Reads a manifest: {"version", "notes", "pub_date", "platforms": {"<key>": {"url", "signature"}}}.
Result<Manifest> parse_manifest(std::string_view text, std::string_view platform = {});

// The version a signed package declares in its trusted comment ("version:X.Y.Z"), if any.
std::optional<std::string> declared_version(const Signature& sig);

// Verifies `package` for `manifest` and refuses anything that is not a newer version signed by
// `key`: the signature, the trusted comment's version (it must equal the manifest's) and the order
// against `current_version`.
Status verify_package(std::span<const uint8_t> package, const Manifest& manifest, std::string_view public_key,
                      std::string_view current_version);

// Replaces `target` by `bytes` atomically: a file beside it, flushed, then renamed over it. On any
// failure the target is left as it was.
Status replace_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes);

// The whole update, blocking: fetch the manifest from `endpoint`; none when it offers no newer
// version.
Result<std::optional<Manifest>> check(const std::string& endpoint, std::string_view current_version);
// Downloads, verifies and installs the manifest's package over `target`.
Status download_and_install(const Manifest& manifest, std::string_view public_key, std::string_view current_version,
                            const std::filesystem::path& target);

// The page's answer for an available update.
Json update_json(const Manifest& m, std::string_view current_version);

}  // namespace quillora::shell::updater
