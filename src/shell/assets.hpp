#pragma once
// The front end embedded in the program: one brotli stream per file of the built front end,
// looked up by request path through a perfect hash, and the resolution of web-view requests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::shell::assets {

// One stored entry as the build step embedded it.
struct StoredAsset {
  std::string_view key;                 // "/" + path inside the front-end output folder
  std::span<const uint8_t> stream;      // one complete brotli stream of the whole file
  uint64_t size = 0;                    // the file's size when decompressed
};

// Every entry of the table, in ascending key order.
std::span<const StoredAsset> entries();
// The stored entry of `key` (exact comparison), or nothing.
const StoredAsset* find(std::string_view key);

// The decompressed bytes of the entry `key`, in a new buffer; nothing when no entry has that key
// or its stream does not decompress.
std::optional<std::vector<uint8_t>> get(std::string_view key);
// Decompresses one brotli stream in full; nothing when it is not one complete valid stream.
std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> stream);
// The window size (log2) announced in a brotli stream header, or nothing for a malformed header.
std::optional<int> stream_window_bits(std::span<const uint8_t> stream);

// "'sha256-<base64>'" for every script (".js", ".mjs") of the table, in case-insensitive name order.
std::span<const std::string_view> script_hashes();
// Hashes of the inline scripts of `page_key` (none for every page of this front end).
std::vector<std::string_view> page_hashes(std::string_view page_key);

// What the shell answers for one web-view request.
struct ServedAsset {
  std::string key;              // the entry that answered
  std::vector<uint8_t> bytes;   // its decompressed file, unchanged
  std::string mime_type;
};

// Resolves the path part of a request URL (query and fragment may be attached) to an asset:
// the path itself, then "<path>.html", "<path>/index.html" and finally "/index.html".
// Nothing only when even the main page is missing.
std::optional<ServedAsset> resolve_request(std::string_view path_with_query);

// The content type of a served body: file signature first (except for ".svg"), else the
// extension of the requested path.
std::string mime_type_for(std::string_view requested_path, std::span<const uint8_t> body);

// Percent-decodes `text` ("%2D" -> "-"); malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// The main page's Content-Security-Policy allows images from the avatar service, whose address is
// a setting read at run time: in the built page this text stands for the service's origin.
inline constexpr std::string_view avatar_origin_placeholder = "{{avatar-origin}}";

// The origin of an http(s) address as a policy source ("https://host" or "http://host:port");
// empty when the address has none, or holds anything a policy source cannot (so that no address
// can add a source or a directive of its own).
std::string policy_origin(std::string_view url);

// The main page as served: its policy names the avatar service's origin (or nothing when the
// address gives none). Every other file is left as it is.
void fill_page_policy(ServedAsset& asset, std::string_view avatar_url);

}  // namespace quillora::shell::assets
