/*
 * Finds, verifies and installs a newer package of the program, announced by a JSON manifest and
 * signed in the minisign format. check() fetches the manifest and reports it when its version is
 * newer; download_and_install() streams the package into a temporary file beside the target,
 * verifies it and renames it into place. The version in the signature's trusted comment is
 * compared after the signatures have matched, since until then the comment proves nothing.
 * verify_package() and replace_atomically() do the same work for a package already in memory.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "logging/log.hpp"
#include "runtime/http_client.hpp"
#include "runtime/settings.hpp"
#include "shell/app_configuration.hpp"

namespace quillora::shell::updater {

namespace {
constexpr const char* kUpdaterTarget = "quillora_tallisen::shell::updater";
constexpr size_t kMaxPackage = 1024u * 1024u * 1024u;
constexpr size_t kMaxManifest = 4u * 1024u * 1024u;

// Gathers six bits per character and emits a byte whenever eight are ready; whitespace is dropped
// and padding is optional. For example "TWE=" gives 19, 22 and 4, or 010011 010110 000100: the
// bytes 'M' and 'a', with two bits left over.
Result<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  for (char c : in)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    int v = value(c);
    if (v < 0) return fail("invalid base64 text");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Six bits left over mean a lone last character, too little for a byte: five characters carry 30
  // bits, three bytes use 24 and 6 remain.
  if (bits >= 6) return fail("invalid base64 text");
  return out;
}

// A final newline adds no empty line, but blank lines in between are kept, so parse_signature()
// can address its lines by position.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string_view strip_v(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  return v;
}

// Ed25519 is verified in one call with no separate digest named, so the caller must hold the
// message in one contiguous block. A failed OpenSSL setup counts as a mismatch.
bool ed25519_verify(const std::array<uint8_t, 32>& key, std::span<const uint8_t> sig, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Result<std::array<uint8_t, 64>> blake2b512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
    return fail("BLAKE2b-512 is not available");
  return out;
}

// Orders the pre-release parts of two versions whose numbers are equal, giving -1, 0 or 1. An
// empty part is a finished release and ranks higher, so 1.2.0 is newer than 1.2.0-rc.1.
int compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto pa = split(a), pb = split(b);
  auto numeric = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = numeric(pa[i]), nb = numeric(pb[i]);
    if (na && nb) {
      // Digit runs are compared by length and then as text, which avoids a conversion that could
      // overflow: 9 against 10 is one digit against two, so 9 is lower.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (int c = pa[i].compare(pb[i])) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      // A numeric field ranks below one with letters: alpha.1 comes before alpha.beta.
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}
}  // namespace

std::string platform_key() {
  utsname u{};
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  if (arch == "arm64") arch = "aarch64";
  return "linux-" + arch;
}

// Gives -1, 0 or 1 as a is older than, equal to or newer than b: 1.10.0 against v1.9.3 gives 1,
// because 10 and 9 are compared as numbers. An unparsable version is an error, not an order.
Result<int> compare_versions(std::string_view a, std::string_view b) {
  QT_TRY(auto va, parse_semantic_version(strip_v(a)));
  QT_TRY(auto vb, parse_semantic_version(strip_v(b)));
  auto tuple_a = std::tie(va.major, va.minor, va.patch);
  auto tuple_b = std::tie(vb.major, vb.minor, vb.patch);
  if (tuple_a != tuple_b) return tuple_a < tuple_b ? -1 : 1;
  return compare_pre(va.pre, vb.pre);
}

// Takes a key file, the base64 of one, or the bare key line. A bare line has 56 characters for its
// 42 bytes and so stays under the 60-character test; longer text without the comment marker is
// tried as an encoded file and left as it was if that fails.
Result<PublicKey> parse_public_key(std::string_view text) {
  std::string file(text);
  if (file.find("untrusted comment:") == std::string::npos && file.size() > 60) {
    // The base64 of a whole key file.
    auto decoded = base64_decode(file);
    if (decoded && decoded->find("untrusted comment:") != std::string::npos) file = *decoded;
  }
  std::string key_line;
  for (const auto& l : lines_of(file)) {
    if (l.empty() || l.starts_with("untrusted comment:")) continue;
    key_line = l;
    break;
  }
  QT_TRY(auto raw, base64_decode(key_line));
  // The 42 bytes are two algorithm letters, an 8-byte key id and the 32-byte key, hence the
  // offsets 2 and 10. The size check must precede the copies.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') return fail("invalid update public key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view text) {
  std::string file(text);
  if (file.find("untrusted comment:") == std::string::npos) {
    auto decoded = base64_decode(file);
    if (!decoded) return fail("invalid update signature: neither a signature file nor its base64");
    file = *decoded;
  }
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return fail("invalid update signature: not a minisign signature");
  QT_TRY(auto raw, base64_decode(lines[1]));
  // The 74 bytes are two algorithm letters, the 8-byte key id and the 64-byte signature. A capital
  // D marks a signature over the package's BLAKE2b-512 digest, a small d one over the package
  // itself.
  if (raw.size() != 74 || raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd'))
    return fail("invalid update signature: unknown algorithm");
  Signature s;
  s.prehashed = raw[1] == 'D';
  std::memcpy(s.key_id.data(), raw.data() + 2, 8);
  std::memcpy(s.signature.data(), raw.data() + 10, 64);
  // Kept byte for byte after the prefix, because the global signature covers this exact text;
  // trimming it would make verification fail.
  s.trusted_comment = lines[2].substr(std::string_view("trusted comment: ").size());
  QT_TRY(auto global, base64_decode(lines[3]));
  if (global.size() != 64) return fail("invalid update signature: bad global signature");
  std::memcpy(s.global_signature.data(), global.data(), 64);
  return s;
}

namespace {
// Checks the key id, the signature over `message` (the package's digest for a prehashed
// signature, else the package itself) and the global signature over the trusted comment.
Status verify_message(const PublicKey& key, const Signature& sig, std::span<const uint8_t> message) {
  if (key.key_id != sig.key_id) return fail("update signature was made with another key");
  if (!ed25519_verify(key.key, sig.signature, message)) return fail("update signature does not match the package");
  // The global signature covers the 64 signature bytes followed by the comment. This ties the
  // comment to this package: one copied from another signature does not match.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global)) return fail("update signature's trusted comment was changed");
  return {};
}
}  // namespace

Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  if (!sig.prehashed) return verify_message(key, sig, data);
  QT_TRY(auto digest, blake2b512(data));
  return verify_message(key, sig, digest);
}

// An empty platform means the machine this runs on. A field of the wrong type counts as missing,
// which is tolerated for notes and date but not for version, url or signature.
Result<Manifest> parse_manifest(std::string_view text, std::string_view platform) {
  QT_TRY(Json j, parse_json(text));
  if (!j.is_object()) return fail("invalid update manifest: not an object");
  Manifest m;
  m.raw = j;
  auto str = [&](const Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = str(j, "version");
  if (!version) return fail("invalid update manifest: missing version");
  // Comparing the version with itself validates it: the order is discarded and just a parse error
  // matters.
  QT_TRY_VOID(compare_versions(*version, *version));
  m.version = std::string(strip_v(*version));
  m.notes = str(j, "notes");
  m.pub_date = str(j, "pub_date");
  std::string key = platform.empty() ? platform_key() : std::string(platform);
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(key) || !(*platforms)[key].is_object())
    return fail("the update manifest has no package for " + key);
  const Json& entry = (*platforms)[key];
  auto url = str(entry, "url");
  auto signature = str(entry, "signature");
  if (!url || !signature) return fail("invalid update manifest: the package needs url and signature");
  m.url = *url;
  m.signature = *signature;
  return m;
}

// Returns the text after the first "version:" that starts a word, up to the next space or tab.
// From "timestamp:5 version:1.4.0 file:app" it gives 1.4.0, while "appversion:2" is passed over
// because a letter precedes the match.
std::optional<std::string> declared_version(const Signature& sig) {
  std::string_view c = sig.trusted_comment;
  size_t at = 0;
  while ((at = c.find("version:", at)) != std::string_view::npos) {
    if (at == 0 || c[at - 1] == ' ' || c[at - 1] == '\t') {
      std::string_view rest = c.substr(at + 8);
      return std::string(rest.substr(0, rest.find_first_of(" \t")));
    }
    at += 8;
  }
  return std::nullopt;
}

namespace {
// The signed comment's version must be the manifest's, and newer than the installed one.
Status check_versions(const Signature& sig, const Manifest& manifest, std::string_view current_version) {
  auto declared = declared_version(sig);
  if (!declared) return fail("update package does not declare its version in its signed comment");
  // The manifest itself is not covered by the signature, so its version is held against the signed
  // one; otherwise an older signed package could be announced as new.
  QT_TRY(int same, compare_versions(*declared, manifest.version));
  if (same != 0)
    return fail("update package is version " + *declared + ", the manifest announces " + manifest.version);
  QT_TRY(int order, compare_versions(manifest.version, current_version));
  if (order <= 0)
    return fail("refusing to install version " + manifest.version + ": not newer than the installed " +
                std::string(current_version));
  return {};
}

std::string errno_text() { return std::strerror(errno); }

// A file beside the target that becomes the target only through install(); removed otherwise.
class StagedFile {
 public:
  // The file sits in the target's folder because rename() works within one file system. A bare
  // file name has an empty parent, so "." stands in. mkstemp() fills in the X characters inside
  // path_, which then names the real file.
  static Result<StagedFile> beside(const std::filesystem::path& target) {
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    StagedFile f;
    f.path_ = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
    f.fd_ = ::mkstemp(f.path_.data());
    if (f.fd_ < 0) return fail("cannot write the update: " + errno_text());
    return f;
  }
  // fd_ also records who must clean up: a moved-from object holds -1, so its destructor leaves the
  // file alone.
  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  int fd() const { return fd_; }

  Status write(std::span<const uint8_t> bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("cannot write the update: " + errno_text());
      off += static_cast<size_t>(n);
    }
    return {};
  }

  // Gives the file the target's mode (0755 for a new one), flushes it and renames it over the
  // target.
  Status install(const std::filesystem::path& target) {
    struct stat st{};
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    // The data is flushed before the rename, so that a crash does not leave the target's name on a
    // file with missing contents. fchmod() replaces mkstemp()'s owner-only mode, which lacks the
    // execute bit.
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) return fail("cannot write the update: " + errno_text());
    // From here the destructor does nothing, so the failure paths below unlink the file
    // themselves, after saving the error text because unlink() may change errno.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      auto e = errno_text();
      ::unlink(path_.c_str());
      return fail("cannot write the update: " + e);
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      auto e = errno_text();
      ::unlink(path_.c_str());
      return fail("cannot install the update: " + e);
    }
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // Syncing the folder makes the rename itself durable. It is best effort: the new file is
    // already in place, so a failure is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  StagedFile() = default;
  std::string path_;
  int fd_ = -1;
};

// BLAKE2b-512 over data that arrives piece by piece.
class Blake2b {
 public:
  Blake2b() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  // A failed step clears ok_ for good, and digest() then reports it, so callers need not check
  // each piece.
  void update(std::string_view piece) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) == 1; }
  // Finalizes the context, so it can be called once and no update() may follow.
  Result<std::array<uint8_t, 64>> digest() {
    std::array<uint8_t, 64> out{};
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != 64) return fail("BLAKE2b-512 is not available");
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// The whole staged file, mapped for reading (for a signature over the package itself).
Status verify_whole_file(const PublicKey& key, const Signature& sig, int fd, size_t size) {
  // mmap() rejects a length of zero, so an empty package is checked as an empty message.
  if (size == 0) return verify_message(key, sig, {});
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return fail("cannot read the downloaded update: " + errno_text());
  auto st = verify_message(key, sig, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
  ::munmap(data, size);
  return st;
}
}  // namespace

Status verify_package(std::span<const uint8_t> package, const Manifest& manifest, std::string_view public_key,
                      std::string_view current_version) {
  QT_TRY(auto key, parse_public_key(public_key));
  QT_TRY(auto sig, parse_signature(manifest.signature));
  QT_TRY_VOID(verify(key, sig, package));
  return check_versions(sig, manifest, current_version);
}

Status replace_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  QT_TRY(auto staged, StagedFile::beside(target));
  QT_TRY_VOID(staged.write(bytes));
  return staged.install(target);
}

// An empty optional means there is nothing to install: status 204, or a manifest version not above
// the current one. The signature is not examined here; that waits for the package.
Result<std::optional<Manifest>> check(const std::string& endpoint, std::string_view current_version) {
  if (!settings::is_acceptable_url(endpoint))
    return fail("refusing to check for updates at an address that is not https");
  http::Request req;
  req.url = endpoint;
  req.timeout = std::chrono::seconds(30);
  req.max_body_bytes = kMaxManifest;
  req.headers.emplace_back("Accept", "application/json");
  auto resp = http::send_blocking(req);
  if (!resp) return fail("update check failed: " + resp.error());
  if (resp->status == 204) return std::optional<Manifest>{};
  if (resp->status != 200) return fail("update check failed: status " + std::to_string(resp->status));
  QT_TRY(auto manifest, parse_manifest(resp->body));
  QT_TRY(int order, compare_versions(manifest.version, current_version));
  if (order <= 0) return std::optional<Manifest>{};
  return std::optional<Manifest>(std::move(manifest));
}

Status download_and_install(const Manifest& manifest, std::string_view public_key, std::string_view current_version,
                            const std::filesystem::path& target) {
  if (!settings::is_acceptable_url(manifest.url))
    return fail("refusing to download the update from an address that is not https");
  // Parsing both before the download lets malformed ones fail without a request or a temporary
  // file, and sig.prehashed must be known when the first piece arrives.
  QT_TRY(auto key, parse_public_key(public_key));
  QT_TRY(auto sig, parse_signature(manifest.signature));
  // The package goes straight to a file beside the target, hashed as it arrives; memory use does
  // not grow with it, and the limit holds while it is read.
  QT_TRY(auto staged, StagedFile::beside(target));
  Blake2b hash;
  size_t size = 0;
  http::Request req;
  req.url = manifest.url;
  req.timeout = std::chrono::minutes(30);
  std::optional<std::string> stopped;  // why the download was ended while it arrived
  req.on_chunk = [&](const http::Response& head, std::string_view piece) -> bool {
    if (head.status < 200 || head.status >= 300) return true;  // an error answer's body is not kept
    // Written as a subtraction because size stays at or below kMaxPackage, so it cannot wrap. A
    // package of exactly 1 GiB still passes.
    if (piece.size() > kMaxPackage - size) {
      stopped = "the package is too large";
      return false;
    }
    if (auto w = staged.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
        !w) {
      stopped = w.error();
      return false;
    }
    if (sig.prehashed) hash.update(piece);
    size += piece.size();
    return true;
  };
  auto resp = http::send_blocking(req);
  // Looked at before resp because it holds the actual reason when on_chunk ended the transfer.
  if (stopped) return fail("update download failed: " + *stopped);
  if (!resp) return fail("update download failed: " + resp.error());
  // on_chunk stores the body of any 2xx answer, but just 200 is accepted: a 206, for example,
  // carries part of a file.
  if (resp->status != 200) return fail("update download failed: status " + std::to_string(resp->status));
  if (sig.prehashed) {
    QT_TRY(auto digest, hash.digest());
    QT_TRY_VOID(verify_message(key, sig, digest));
  } else {
    QT_TRY_VOID(verify_whole_file(key, sig, staged.fd(), size));
  }
  // Nothing reaches the target until signature and version have both passed; an earlier return
  // destroys staged, which deletes the download.
  QT_TRY_VOID(check_versions(sig, manifest, current_version));
  QT_TRY_VOID(staged.install(target));
  LOG_INFO(kUpdaterTarget, "Installed update {}", manifest.version);
  return {};
}

// An absent date or note becomes null, so its key is present either way.
Json update_json(const Manifest& m, std::string_view current_version) {
  Json j = Json::object();
  j["currentVersion"] = current_version;
  j["version"] = m.version;
  j["date"] = m.pub_date ? Json(*m.pub_date) : Json(nullptr);
  j["body"] = m.notes ? Json(*m.notes) : Json(nullptr);
  j["rawJson"] = m.raw;
  return j;
}

}  // namespace quillora::shell::updater
