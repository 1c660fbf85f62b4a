/*
 * Seals secrets with AES-256-GCM and keeps them as text in the credentials_vault table. A secret
 * goes in through seal_text (encrypt, then base64) and comes back through open_text, and the row
 * methods build on those two. The key is the only state of a vault object. The row methods do not
 * take reference_lock themselves, so a caller that stores a secret and then records its id must
 * hold the lock around both steps, or cleanup_orphaned may delete the new row in between.
 */
#include "vault/credential_vault.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <memory>

#include "db/database.hpp"
#include "logging/log.hpp"
#include "runtime/ids.hpp"
#include "runtime/paths.hpp"
#include "vault/encoding.hpp"

namespace quillora::vault {

namespace {
constexpr const char* kVaultTarget = "quillora_tallisen::vault";
// OpenSSL takes int lengths; long secrets go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// Frees the context on every early return of encrypt and decrypt.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string encryption_failed() { return fmt::format("Encryption failed: {}", cipher_error_text); }
std::string decryption_failed() { return fmt::format("Decryption failed: {}", cipher_error_text); }
std::string not_found(std::string_view id) { return "Credential not found: " + std::string(id); }
}  // namespace

Result<CredentialVault> CredentialVault::open() {
  auto dir = paths::app_data_dir();
  if (!dir) return fail("Failed to get app data dir: " + dir.error());
  QT_TRY(std::string identity, load_or_create_machine_id(*dir));
  auto vault = from_identity(identity);
  // The identity is the input of the key derivation, so it is wiped whether or not the derivation
  // succeeded; a failure travels back inside vault.
  wipe(identity);
  return vault;
}

Result<CredentialVault> CredentialVault::from_identity(std::string_view identity) {
  CredentialVault v;
  QT_TRY_VOID(derive_vault_key(identity, v.key_));
  return v;
}

// The source's key is cleansed so that a move does not leave a second copy in memory. A moved-from
// vault must not be used to seal or open anything.
CredentialVault::CredentialVault(CredentialVault&& o) noexcept {
  key_.bytes = o.key_.bytes;
  OPENSSL_cleanse(o.key_.bytes.data(), o.key_.bytes.size());
}

Result<std::string> CredentialVault::encrypt(std::string_view plaintext) const {
  if (plaintext.size() > max_plaintext_size) return fail(encryption_failed());
  // Room for nonce, ciphertext and tag in one buffer: a 5-byte secret takes 12 + 5 + 16 = 33
  // bytes, an empty one 28.
  std::string out(nonce_size + plaintext.size() + tag_size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The nonce is written straight to the front of the output, where decrypt finds it again. It
  // must be new for each call: GCM loses both secrecy and authenticity when a nonce repeats under
  // one key.
  if (RAND_bytes(o, static_cast<int>(nonce_size)) != 1) return fail(encryption_failed());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, then the nonce length, and only then are key and nonce given,
  // because the length has to be settled before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.bytes.data(), o) != 1) {
    wipe(out);
    return fail(encryption_failed());
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  size_t done = 0;
  while (done < plaintext.size()) {
    size_t n = std::min(kChunk, plaintext.size() - done);
    int written = 0;
    // GCM works as a stream, so each piece yields exactly as many bytes as it takes and the split
    // into pieces does not change the result. Any other count is treated as a failure.
    if (EVP_EncryptUpdate(ctx.get(), o + nonce_size + done, &written, in + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      wipe(out);
      return fail(encryption_failed());
    }
    done += n;
  }
  int tail = 0;
  // The tag exists only after the final call, which adds no bytes of its own in GCM. By now done
  // equals the plaintext length, so the tag lands right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), o + nonce_size + done, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), o + nonce_size + done) != 1) {
    wipe(out);
    return fail(encryption_failed());
  }
  return out;
}

Result<std::string> CredentialVault::decrypt(std::string_view sealed) const {
  if (sealed.size() < nonce_size) return fail("Invalid encrypted data: too short");
  // Together with the check above, this keeps the subtraction for ct_len from wrapping below zero.
  // Inputs of 12 to 27 bytes fail here; exactly 28 bytes is a sealed empty secret.
  if (sealed.size() < nonce_size + tag_size) return fail(decryption_failed());
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t ct_len = sealed.size() - nonce_size - tag_size;
  // The tag is handed to OpenSSL from a copy: the control call takes a non-const buffer.
  unsigned char tag[tag_size];
  std::memcpy(tag, s + nonce_size + ct_len, tag_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.bytes.data(), s) != 1)
    return fail(decryption_failed());
  std::string plain(ct_len, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  size_t done = 0;
  // What this loop writes is not yet authenticated, so it must not leave the function before the
  // final call below succeeds.
  while (done < ct_len) {
    size_t n = std::min(kChunk, ct_len - done);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), p + done, &written, s + nonce_size + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      wipe(plain);
      return fail(decryption_failed());
    }
    done += n;
  }
  int tail = 0;
  // The expected tag must be set before the final call, which compares it. A wrong key or a
  // changed nonce, ciphertext or tag all end here with the same text, and the unverified plaintext
  // is wiped.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + done, &tail) != 1) {
    wipe(plain);
    return fail(decryption_failed());
  }
  return plain;
}

Result<std::string> CredentialVault::seal_text(std::string_view plaintext) const {
  QT_TRY(std::string sealed, encrypt(plaintext));
  return base64_encode(sealed);
}

Result<std::string> CredentialVault::open_text(std::string_view stored) const {
  QT_TRY(std::string sealed, base64_decode(stored));
  QT_TRY(std::string plain, decrypt(sealed));
  // The error from check_utf8 names only a byte count and an index, so passing it on reveals no
  // content of the secret.
  if (auto ok = check_utf8(plain); !ok) {
    wipe(plain);
    return fail(ok.error());
  }
  return plain;
}

// Equal metadata gives equal text whatever order its keys were added in: {"b":1,"a":2} becomes
// {"a":2,"b":1}.
std::string metadata_text(const Json& metadata) {
  // The sorted JSON type orders the keys of every object, nested ones included.
  return dump_json(nlohmann::json(metadata));
}

// Each call makes a new id, so storing the same secret twice gives two rows. Sealing comes before
// the database is opened, so a failed encryption writes nothing.
Result<std::string> CredentialVault::store_credential(std::string_view value, std::string_view provider,
                                                      std::string_view display_name,
                                                      const std::optional<Json>& metadata) const {
  std::string id = ids::uuid_v4();
  QT_TRY(std::string stored, seal_text(value));
  std::optional<std::string> meta;
  if (metadata) meta = metadata_text(*metadata);
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY_VOID(conn.execute(
      "INSERT OR REPLACE INTO credentials_vault (id, provider, display_name, metadata, encrypted_value)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5)",
      id, provider, display_name, meta, stored));
  LOG_INFO(kVaultTarget, "🔐 [Vault] Stored credential: {} ({})", display_name, id);
  return id;
}

Result<std::string> CredentialVault::get_credential(std::string_view vault_id) const {
  QT_TRY(auto conn, db::open_app_database());
  std::string stored;
  {
    auto st = conn.prepare("SELECT encrypted_value FROM credentials_vault WHERE id = ?1");
    if (!st) return fail(not_found(vault_id));
    st->bind(1, vault_id);
    auto row = st->step();
    // A failed step, an absent row and a value that is not text are all reported as not found, as
    // is a failed prepare above.
    if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return fail(not_found(vault_id));
    stored = st->column_text(0);
  }
  QT_TRY(std::string plain, open_text(stored));
  LOG_DEBUG(kVaultTarget, "🔓 [Vault] Retrieved credential: {}", vault_id);
  return plain;
}

Status CredentialVault::update_credential(std::string_view vault_id, std::string_view value) const {
  QT_TRY(std::string stored, seal_text(value));
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(int64_t changed, conn.execute("UPDATE credentials_vault SET encrypted_value = ?1, updated_at = CURRENT_TIMESTAMP\n"
                                       "             WHERE id = ?2",
                                       stored, vault_id));
  // An UPDATE that matches no row still succeeds in SQLite, so the count of changed rows is what
  // reveals an unknown id.
  if (changed == 0) return fail(not_found(vault_id));
  LOG_INFO(kVaultTarget, "🔄 [Vault] Updated credential: {}", vault_id);
  return {};
}

Status CredentialVault::delete_credential(std::string_view vault_id) const {
  QT_TRY(auto conn, db::open_app_database());
  QT_TRY(int64_t changed, conn.execute("DELETE FROM credentials_vault WHERE id = ?1", vault_id));
  if (changed == 0) return fail(not_found(vault_id));
  LOG_INFO(kVaultTarget, "🗑️ [Vault] Deleted credential: {}", vault_id);
  return {};
}

// The result maps each variable name to its vault id, never to the secret. With server "files",
// variable "TOKEN" and desk "d1", the display name is "files - TOKEN (d1)".
Result<std::map<std::string, std::string>> CredentialVault::store_mcp_env_vars(
    const std::map<std::string, std::string>& env, std::string_view desk_id, std::string_view server_name) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) {
    std::string display = fmt::format("{} - {} ({})", server_name, name, desk_id);
    Json meta = Json::object();
    meta["desk_id"] = desk_id;
    meta["env_var_name"] = name;
    meta["server_name"] = server_name;
    QT_TRY(std::string id, store_credential(value, server_name, display, meta));
    out.emplace(name, std::move(id));
  }
  return out;
}

Result<std::map<std::string, std::string>> CredentialVault::resolve_env_vars(
    const std::map<std::string, std::string>& vault_ids) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, id] : vault_ids) {
    auto plain = get_credential(id);
    if (!plain) {
      // Secrets already opened for earlier names are wiped before the error is returned, so a
      // partial result neither escapes nor lingers.
      for (auto& [k, v] : out) wipe(v);
      return fail(plain.error());
    }
    out.emplace(name, std::move(*plain));
  }
  return out;
}

// An empty list of references deletes every row. The caller must hold reference_lock while it
// gathers the list and runs this, or a secret stored meanwhile looks orphaned.
Result<uint32_t> CredentialVault::cleanup_orphaned(const std::vector<std::string>& referenced) const {
  QT_TRY(auto conn, db::open_app_database());
  // The ids are collected first so that the SELECT is finished before delete_credential writes
  // through a connection of its own.
  std::vector<std::string> all;
  {
    QT_TRY(auto st, conn.prepare("SELECT id FROM credentials_vault"));
    for (;;) {
      QT_TRY(bool row, st.step());
      if (!row) break;
      all.push_back(st.column_text(0));
    }
  }
  uint32_t deleted = 0;
  for (const auto& id : all) {
    bool kept = false;
    for (const auto& r : referenced) {
      if (r == id) {
        kept = true;
        break;
      }
    }
    if (kept) continue;
    // A row that has vanished since the listing also counts as a failed deletion and is passed
    // over.
    if (delete_credential(id)) {
      ++deleted;
      LOG_INFO(kVaultTarget, "🧹 [Vault] Cleaned up orphaned entry: {}", id);
    }
  }
  return deleted;
}

std::mutex& reference_lock() {
  // A function-local static is initialised once, even when threads race to the first call, so all
  // guards share one mutex.
  static std::mutex m;
  return m;
}

}  // namespace quillora::vault
