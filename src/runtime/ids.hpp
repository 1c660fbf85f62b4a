#pragma once
// Random identifiers from the operating system's random source.
#include <cstdint>
#include <string>

namespace quillora::ids {

// A version 4 UUID: 36 lower-case characters with hyphens.
std::string uuid_v4();
// Uniform random integer in [0, bound) from the secure random source.
uint64_t random_below(uint64_t bound);
// Bytes from the secure random source.
void random_bytes(void* out, size_t n);
// 64 lower-case hex digits of the SHA-256 digest.
std::string sha256_hex(std::string_view data);

}  // namespace quillora::ids
