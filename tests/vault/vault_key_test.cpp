#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "runtime/process.hpp"
#include "support/temp_home.hpp"
#include "vault/credential_vault.hpp"
#include "vault/encoding.hpp"
#include "vault/vault_key.hpp"

using namespace quillora;
using quillora::testing::read_file;
using quillora::testing::TempHome;
using quillora::testing::write_file;
using vault::CredentialVault;

namespace {

std::filesystem::path machine_id_path(const TempHome& home) { return home.data_dir() / "machine.id"; }

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string hex(std::string_view bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The key rule and the sealed format, written independently with Python's hashlib and the
// AES-GCM of python3-cryptography. The salts are spelled out here on purpose: a changed salt would
// make every stored secret unreadable.
constexpr const char* kPeer = R"PY(
import base64, hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, identity, data = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
digest = hashlib.sha256(identity + b"brindles_harvest_ledger_1937").hexdigest()
key = hashlib.pbkdf2_hmac("sha256", digest.encode("ascii"), b"tallisen_vault_key_derivation_1", 100000, 32)
if mode == "open":
    raw = base64.b64decode(data, validate=True)
    print(AESGCM(key).decrypt(raw[:12], raw[12:], None).hex())
else:
    nonce = os.urandom(12)
    print(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(data), None)).decode())
)PY";

std::string run_peer(const std::string& mode, std::string_view identity, const std::string& data) {
  auto out = process::run_capture({"/usr/bin/python3", "-c", kPeer, mode, hex(identity), data}, std::chrono::seconds(60));
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0) << out->err;
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

TEST(VaultKey, FirstOpenCreatesAnOwnerOnlyIdentityWithoutLineEnd) {
  TempHome home;
  mode_t old = umask(0);
  auto v = CredentialVault::open();
  umask(old);
  ASSERT_TRUE(v) << v.error();
  std::string id = read_file(machine_id_path(home));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(mode_of(machine_id_path(home)), 0600u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  // Only the identity file is left behind (no temporary files).
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home.data_dir())) entries += e.path().filename() != "quillora-tallisen.db";
  EXPECT_EQ(entries, 1u);
}

TEST(VaultKey, ExistingIdentityIsReadUntrimmedAndNeverRewritten) {
  TempHome home;
  // Each identity gives its own key; "x" and "x\n" are different installations.
  const std::string identities[] = {"x", "x\n", " x", "", "ünïcode-id"};
  std::vector<std::string> stored;
  for (const auto& identity : identities) {
    SCOPED_TRACE(::testing::PrintToString(identity));
    write_file(machine_id_path(home), identity);
    auto v = CredentialVault::open();
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(read_file(machine_id_path(home)), identity);  // untouched by the open
    auto text = v->seal_text("secret");
    ASSERT_TRUE(text);
    stored.push_back(*text);
    auto peer = CredentialVault::from_identity(identity);
    EXPECT_EQ(peer->open_text(*text).value(), "secret");
  }
  // No identity opens what another one sealed.
  for (size_t i = 0; i < std::size(identities); ++i) {
    auto v = CredentialVault::from_identity(identities[i]);
    for (size_t j = 0; j < stored.size(); ++j) {
      if (i == j) continue;
      auto r = v->open_text(stored[j]);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Decryption failed: cipher operation failed");
    }
  }
}

TEST(VaultKey, UnreadableIdentityFilesGiveTheReadersText) {
  TempHome home;
  write_file(machine_id_path(home), "\xff\xfe id");
  auto v = CredentialVault::open();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(machine_id_path(home)), "\xff\xfe id");

  std::filesystem::remove(machine_id_path(home));
  std::filesystem::create_directories(machine_id_path(home));  // a folder where the file should be
  auto again = CredentialVault::open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Is a directory");
}

TEST(VaultKey, ConcurrentFirstOpensAgreeOnOneIdentity) {
  for (int round = 0; round < 5; ++round) {
    TempHome home;
    constexpr int kThreads = 8;
    std::vector<std::string> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto v = CredentialVault::open();
        if (v) sealed[i] = v->seal_text("same secret").value_or("");
      });
    }
    for (auto& t : threads) t.join();
    auto v = CredentialVault::open();
    ASSERT_TRUE(v);
    // Every value sealed during the race opens under the identity that stayed.
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_FALSE(sealed[i].empty());
      auto r = v->open_text(sealed[i]);
      ASSERT_TRUE(r) << "thread " << i << ": " << r.error();
      EXPECT_EQ(*r, "same secret");
    }
    EXPECT_EQ(read_file(machine_id_path(home)).size(), 36u);
  }
}

TEST(VaultCipher, SealedLayoutAndItsFailures) {
  auto v = CredentialVault::from_identity("layout");
  ASSERT_TRUE(v);
  auto empty = v->seal_text("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(empty->substr(38), "==");
  EXPECT_EQ(vault::base64_decode(*empty)->size(), 28u);
  EXPECT_EQ(v->open_text(*empty).value(), "");

  auto a = v->seal_text("sk-test-1234");
  auto b = v->seal_text("sk-test-1234");
  EXPECT_NE(*a, *b);  // fresh nonce every time
  EXPECT_EQ(vault::base64_decode(*a)->size(), 12u + 12u + 16u);
  EXPECT_EQ(v->open_text(*a).value(), "sk-test-1234");
  EXPECT_EQ(v->open_text(*b).value(), "sk-test-1234");

  const std::string decryption = "Decryption failed: cipher operation failed";
  struct Case {
    std::string stored;
    std::string error;
  };
  std::string raw = *vault::base64_decode(*a);
  std::vector<Case> cases = {
      {vault::base64_encode(std::string(11, 'n')), "Invalid encrypted data: too short"},
      {vault::base64_encode(std::string(12, 'n')), decryption},
      {vault::base64_encode(std::string(27, 'n')), decryption},
      {a->substr(0, a->size() - 1), "Invalid padding"},
      {a->substr(0, 20) + "\n" + a->substr(20), "Invalid symbol 10, offset 20."},
  };
  for (size_t i = 0; i < raw.size(); ++i) {  // any changed byte of nonce, ciphertext or tag
    std::string bad = raw;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    cases.push_back({vault::base64_encode(bad), decryption});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored);
    auto r = v->open_text(tc.stored);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tc.error);
  }

  // A sealed value whose plaintext is not UTF-8 opens but fails the text check.
  auto not_text = v->encrypt("ok\xC3(");
  ASSERT_TRUE(not_text);
  auto r = v->open_text(vault::base64_encode(*not_text));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(VaultCipher, FormatMatchesAnIndependentImplementation) {
  TempHome home;
  ASSERT_TRUE(CredentialVault::open());
  const std::string identity = read_file(machine_id_path(home));
  for (const std::string& secret : {std::string("sk-ant-api03-\xC3\x84\xC3\x96-\xF0\x9F\x94\x91"), std::string(),
                                   std::string(1000, 'k')}) {
    SCOPED_TRACE(secret.size());
    auto v = CredentialVault::open();
    ASSERT_TRUE(v);
    // Sealed here, opened by the peer.
    auto stored = v->seal_text(secret);
    ASSERT_TRUE(stored);
    EXPECT_EQ(unhex(run_peer("open", identity, *stored)), secret);
    // Sealed by the peer, opened here.
    std::string theirs = run_peer("seal", identity, hex(secret));
    auto opened = v->open_text(theirs);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, secret);
  }
  // An identity with a line end is hashed with it.
  auto v = CredentialVault::from_identity("line\n");
  EXPECT_EQ(unhex(run_peer("open", "line\n", v->seal_text("abc").value())), "abc");
  EXPECT_EQ(vault::key_derivation_salt().size(), 31u);
}
