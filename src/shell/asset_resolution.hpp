#pragma once
// The steps behind resolve_request, open for tests that supply their own table.
#include <functional>

#include "shell/assets.hpp"

namespace quillora::shell::assets::detail {

using Getter = std::function<std::optional<std::vector<uint8_t>>(std::string_view key)>;

// Query and fragment cut, one trailing "/" dropped, percent-decoded, read as UTF-8 (invalid
// sequences replaced), leading "/" dropped; "index.html" for an empty path.
std::string normalize_request_path(std::string_view path_with_query);
// The resolution over `lookup` (the candidates in order, one debug line per failed candidate).
std::optional<ServedAsset> resolve_with(std::string_view path_with_query, const Getter& lookup);
// Decompresses one complete brotli stream; `size_hint` (0: unknown) sizes the first buffer.
std::optional<std::vector<uint8_t>> decompress_with_hint(std::span<const uint8_t> stream, uint64_t size_hint);

}  // namespace quillora::shell::assets::detail
