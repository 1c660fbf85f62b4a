/*
 * Finds the stored page or file for a requested path, unpacks it and picks its MIME type.
 * resolve_request hands get as the lookup to detail::resolve_with, which normalises the path,
 * tries up to four keys in order and labels the first hit. get finds the compressed entry and
 * expands it through decompress_with_hint. fill_page_policy is a separate step that
 * resolve_request does not run: it works on an already served main page and puts the avatar origin
 * in place of a marker.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "logging/log.hpp"
#include "logging/utf8.hpp"
#include "runtime/json.hpp"
#include "shell/asset_resolution.hpp"
#include "shell/url.hpp"

namespace quillora::shell::assets {

namespace {
constexpr const char* kAssetsTarget = "quillora_tallisen::shell::assets";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The length test comes first, so a body shorter than the signature gives false and memcmp stays
// within bounds.
bool starts_with_bytes(std::span<const uint8_t> body, size_t offset, std::string_view sig) {
  if (body.size() < offset + sig.size()) return false;
  return std::memcmp(body.data() + offset, sig.data(), sig.size()) == 0;
}

// Known binary file signatures; text is never recognised here.
std::optional<std::string> sniff(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, 0, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(b, 0, "GIF87a"sv) || starts_with_bytes(b, 0, "GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 hold a length, so they are skipped; "RIFF" alone also begins other formats such
  // as WAV.
  if (starts_with_bytes(b, 0, "RIFF"sv) && starts_with_bytes(b, 8, "WEBP"sv)) return "image/webp";
  // Ordinary text can begin with "BM", so a zero at byte 13 is required too; the size test guards
  // that index.
  if (b.size() > 13 && b[0] == 'B' && b[1] == 'M' && b[13] == 0) return "image/bmp";
  // The sv suffix keeps the embedded zeros. As a plain C string this signature would have length 0
  // and match any body.
  if (starts_with_bytes(b, 0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(b, 0, "%PDF"sv)) return "application/pdf";
  // The literal is split because a hex escape takes as many hex digits as follow: joined, the "a"
  // of "asm" would become part of the escape.
  if (starts_with_bytes(b, 0, "\x00" "asm"sv)) return "application/wasm";
  if (starts_with_bytes(b, 0, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(b, 0, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(b, 0, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_with_bytes(b, 0, "OTTO"sv)) return "font/otf";
  if (starts_with_bytes(b, 0, "\x1f\x8b"sv)) return "application/gzip";
  if (starts_with_bytes(b, 0, "PK\x03\x04"sv)) return "application/zip";
  if (starts_with_bytes(b, 4, "ftyp"sv)) return "video/mp4";
  return std::nullopt;
}

}  // namespace

// Makes one pass and keeps malformed escapes as they are: "100%" stays unchanged, and "%2541"
// becomes "%41" without being decoded again. The result may be invalid UTF-8, which
// normalize_request_path repairs.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Reduces an address to scheme, host and optional port, or gives an empty string if it is not
// http(s), carries user info or has unexpected characters. The result is pasted into the page, so
// spaces, quotes and semicolons in the host must not get through.
std::string policy_origin(std::string_view url) {
  auto u = parse_url(url);
  if (!u || (u->scheme != "https" && u->scheme != "http") || !u->has_authority || !u->user_info.empty()) return {};
  auto host_ok = [](std::string_view h) {
    // A bracketed IPv6 host may hold hex digits, colons and dots. "[]" is too short for this
    // branch and then fails below on its brackets.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
      return std::all_of(h.begin() + 1, h.end() - 1, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
  };
  bool port_ok = u->port.size() <= 5 && std::all_of(u->port.begin(), u->port.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
  if (!host_ok(u->host) || !port_ok) return {};
  return u->scheme + "://" + u->host + (u->port.empty() ? "" : ":" + u->port);
}

// Looks at the key that was actually found, so a request that fell back to the main page is filled
// as well. Only the first marker is replaced, and an empty origin simply removes it.
void fill_page_policy(ServedAsset& asset, std::string_view avatar_url) {
  if (asset.key != "/index.html") return;
  std::string_view body(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
  size_t at = body.find(avatar_origin_placeholder);
  if (at == std::string_view::npos) return;
  // The new page is built in its own string because body points into asset.bytes, which the assign
  // below overwrites.
  std::string page(body.substr(0, at));
  page += policy_origin(avatar_url);
  page += body.substr(at + avatar_origin_placeholder.size());
  asset.bytes.assign(page.begin(), page.end());
}

std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> stream) {
  return detail::decompress_with_hint(stream, 0);
}

// Results run from 10 to 24. A first byte of 0x03 has n = 1 and gives 18; 0x21 has n = 0 and m = 2
// and gives 10; 0x11 has m = 1 and gives nothing.
std::optional<int> stream_window_bits(std::span<const uint8_t> stream) {
  if (stream.empty()) return std::nullopt;
  // WBITS (RFC 7932, 9.1): 1 bit, then 3 bits, then 3 more bits, least significant bit first.
  uint32_t bits = stream[0] | (stream.size() > 1 ? uint32_t(stream[1]) << 8 : 0u);
  if ((bits & 1) == 0) return 16;
  uint32_t n = (bits >> 1) & 7;
  if (n != 0) return 17 + int(n);
  uint32_t m = (bits >> 4) & 7;
  if (m == 1) return std::nullopt;  // large-window streams are not RFC 7932 streams
  if (m != 0) return 8 + int(m);
  return 17;
}

// Gives nothing both for an unknown key and for an entry that does not decompress. The stored size
// only sets the first buffer, so a wrong value costs regrowth or spare memory, not a wrong result.
std::optional<std::vector<uint8_t>> get(std::string_view key) {
  const StoredAsset* a = find(key);
  if (!a) return std::nullopt;
  return detail::decompress_with_hint(a->stream, a->size);
}

std::vector<std::string_view> page_hashes(std::string_view) { return {}; }

std::string mime_type_for(std::string_view requested_path, std::span<const uint8_t> body) {
  // Content wins over the name, so PNG bytes requested as "a.js" are image/png. Paths ending in
  // ".svg" skip this and go by extension alone.
  if (!ends_with(requested_path, ".svg"))
    if (auto sniffed = sniff(body)) return *sniffed;
  std::string_view ext;
  if (auto dot = requested_path.rfind('.'); dot != std::string_view::npos) ext = requested_path.substr(dot + 1);
  // The array size must equal the number of rows: a spare slot would hold an empty extension,
  // match paths without a dot and return an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  // The comparison is case-sensitive, so "CSS" is not found; unknown and absent extensions become
  // text/html.
  for (const auto& [e, type] : kByExtension)
    if (e == ext) return std::string(type);
  return "text/html";
}

namespace detail {

std::optional<std::vector<uint8_t>> decompress_with_hint(std::span<const uint8_t> stream, uint64_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  // Without a hint the buffer starts at four times the input, but at least 4096 bytes.
  out.resize(size_hint > 0 ? size_hint : std::max<size_t>(stream.size() * 4, 4096));
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    // Both output values are worked out anew each round, because the resize below may move the
    // buffer.
    size_t avail_out = out.size() - written;
    uint8_t* next_out = out.data() + written;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2 + 1);
      continue;
    }
    break;
  }
  // Freed before the result is judged, so the failure and success returns below both release the
  // decoder.
  BrotliDecoderDestroyInstance(st);
  // A valid entry is exactly one complete stream: truncated input or trailing bytes are corrupt.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::string normalize_request_path(std::string_view path_with_query) {
  std::string_view path = path_with_query;
  // The query is cut before decoding so that an escaped "?" stays part of the name.
  // "/docs/a%20b/?x=1" becomes "/docs/a%20b/", then "/docs/a%20b", then "/docs/a b" and finally
  // "docs/a b".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = lossy_utf8(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::optional<ServedAsset> resolve_with(std::string_view path_with_query, const Getter& lookup) {
  std::string path = normalize_request_path(path_with_query);
  // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". An unknown path therefore ends at the main page, and nothing is returned only
  // when that is missing too.
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              std::string("/index.html")};
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (auto bytes = lookup(candidates[i])) {
      ServedAsset served;
      served.key = candidates[i];
      // Must come before the move below, which takes the bytes that the type is judged from.
      served.mime_type = mime_type_for(path, *bytes);
      served.bytes = std::move(*bytes);
      return served;
    }
    // The last candidate has no successor, so this test keeps i + 1 inside the array.
    if (i + 1 < candidates.size())
      LOG_DEBUG(kAssetsTarget, "asset {} not found; fallback to {}", candidates[i], candidates[i + 1]);
  }
  LOG_DEBUG(kAssetsTarget, "asset {} not found and the main page is missing", path);
  return std::nullopt;
}

}  // namespace detail

std::optional<ServedAsset> resolve_request(std::string_view path_with_query) {
  return detail::resolve_with(path_with_query, [](std::string_view key) { return get(key); });
}

}  // namespace quillora::shell::assets
