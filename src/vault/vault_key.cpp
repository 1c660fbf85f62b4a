/*
 * Keeps one identity text per installation and turns it into the vault key. The text is read from
 * its file, or created there on first use, then hashed with one salt to hex, and that hex is the
 * PBKDF2 password under a second salt. Every one of these inputs must stay byte for byte the same,
 * or the derived key changes and earlier secrets no longer open. Buffers that held the identity or
 * its hash are overwritten on the way.
 */
#include "vault/vault_key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "files/file_io.hpp"
#include "runtime/ids.hpp"
#include "runtime/paths.hpp"
#include "vault/encoding.hpp"

namespace fs = std::filesystem;

namespace quillora::vault {

// OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
KeyBytes::~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void wipe(std::string& s) {
  // Cleansing comes before clear(), which would set size() to 0 and leave nothing to overwrite.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string_view identity_salt() { return "brindles_harvest_ledger_1937"; }

std::string key_derivation_salt() {
  static constexpr std::string_view kParts[] = {"tallisen", "_vault", "_key", "_derivation", "_1"};
  std::string salt;
  // The parts have 8 + 6 + 4 + 11 + 2 = 31 characters.
  salt.reserve(31);
  for (auto p : kParts) salt.append(p);
  return salt;
}

std::string hash_machine_id(std::string_view identity) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto salt = identity_salt();
  // Two updates hash the same as one over the joined bytes, so identity first and salt second is
  // part of the result.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, identity.data(), identity.size()) == 1 &&
            EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // SHA-256 is always available; nothing sensible can go on without it
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xaf becomes "af".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

Status derive_vault_key(std::string_view identity, KeyBytes& out) {
  std::string password = hash_machine_id(identity);
  std::string salt = key_derivation_salt();
  // The password is the 64 hex characters, not the 32 raw digest bytes.
  int rc = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             static_cast<int>(key_derivation_iterations), EVP_sha256(), static_cast<int>(key_size),
                             out.bytes.data());
  wipe(password);
  if (rc != 1) return fail("Key derivation failed");
  return {};
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

// The identity is a UUID; anything much longer is not an identity file.
constexpr size_t kMaxIdentityBytes = 4096;

Result<std::string> read_identity(const fs::path& file) {
  // Only a regular file is read, and opening never waits on a FIFO.
  QT_TRY(files::Fd fd, files::open_regular(file));
  std::string text;
  text.reserve(kMaxIdentityBytes + 1);  // no reallocation leaves a copy of the identity behind
  auto read = files::read_all(fd, text, kMaxIdentityBytes);
  if (!read) {
    wipe(text);
    return fail(read.error());
  }
  if (!check_utf8(text)) {
    wipe(text);
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Result<std::string> create_identity(const fs::path& dir, const fs::path& file) {
  QT_TRY_VOID(paths::ensure_private_dir(dir));

  std::string identity = ids::uuid_v4();
  // The temporary file sits in the same folder because link(2) cannot cross file systems.
  fs::path tmp = dir / fmt::format(".{}.{}.tmp", machine_id_file_name, ids::uuid_v4());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    wipe(identity);
    return fail(os_error(errno));
  }
  Status written;
  // The umask can take bits away from the mode given to open, so the mode is set again.
  if (::fchmod(fd, 0600) == 0) written = write_all(fd, identity);
  else written = fail(os_error(errno));
  // The content is synced before link gives it its final name, so a crash should not leave
  // machine.id empty. The first error is the one kept.
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  wipe(identity);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  // link(2) never replaces: when another open got there first, its identity stays and is used.
  int linked = ::link(tmp.c_str(), file.c_str());
  // Saved at once, since unlink may change errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && err != EEXIST) return fail(os_error(err));
  // Winner and loser of a race both read the file back, so they return the same identity.
  return read_identity(file);
}

}  // namespace

Result<std::string> load_or_create_machine_id(const fs::path& dir) {
  fs::path file = dir / machine_id_file_name;
  struct stat st{};
  // Any stat failure leads to creation; if the file exists after all, link reports EEXIST and its
  // content is read.
  if (::stat(file.c_str(), &st) == 0) return read_identity(file);
  return create_identity(dir, file);
}

}  // namespace quillora::vault
