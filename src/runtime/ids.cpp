/*
 * Draws random bytes, and from them bounded integers and version 4 UUIDs, and hashes text to hex.
 * The random helpers all go through random_bytes, which reports no error to its caller: it ends
 * the process when both sources fail.
 */
#include "runtime/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>
#include <sys/random.h>

namespace quillora::ids {

void random_bytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    // Fall back to the kernel directly; without randomness nothing safe can go on.
    auto* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < n) {
      // The kernel may hand over fewer bytes than asked for, so each pass continues after those
      // already received.
      ssize_t r = getrandom(p + got, n - got, 0);
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
    }
  }
}

uint64_t random_below(uint64_t bound) {
  if (bound <= 1) return 0;
  // Cuts the range to a multiple of bound, as a plain modulo would favour small results. For bound
  // 10 the limit ends in 610, and the six values from there up are drawn again.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    uint64_t v;
    random_bytes(&v, sizeof v);
    if (v < limit) return v % bound;
  }
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version nibble to 4 and, in the next line, the top two variant bits to 10: 0xFF
  // becomes 0x4F here and 0xBF there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace quillora::ids
