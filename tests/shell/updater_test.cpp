// The updater installs only a newer package signed with the program's key, and leaves the installed
// program untouched otherwise. Keys and signatures are made with minisign in the test.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/process.hpp"
#include "shell/updater.hpp"
#include "support/mock_server.hpp"
#include "support/temp_home.hpp"

namespace quillora::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Both paths name key files that minisign reads or writes. pub_text is the whole text of the
// public key file, the form in which verify_package and download_and_install take the key.
struct Key {
  fs::path pub, sec;
  std::string pub_text;
};

// The key pairs are made once and shared by the tests of the suite, which only read them. home_ is
// an ordinary member, so each test signs and installs in a folder of its own.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dir_ comes first because make_key builds its paths from it.
    dir_ = new testing::TempHome();
    good_ = new Key(make_key("good"));
    other_ = new Key(make_key("other"));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete other_;
    delete dir_;
  }
  static Key make_key(const std::string& name) {
    Key k{dir_->root() / (name + ".pub"), dir_->root() / (name + ".key"), ""};
    // -G makes a key pair and -W leaves the secret key without a password, so neither this call
    // nor a later signing stops at a prompt.
    auto r = process::run_capture({"/usr/bin/minisign", "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    k.pub_text = read_file(k.pub);
    return k;
  }
  // Signs `bytes` with `key` and the trusted comment; gives the signature file's text.
  std::string sign(const Key& key, const std::string& bytes, const std::string& comment, bool legacy = false) {
    // Each call writes the same package.bin and the same signature file beside it, so the
    // signature is read back as text before the next call replaces it.
    auto file = home_.root() / "package.bin";
    write_file(file, bytes);
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", key.sec.string(), "-m", file.string(), "-t", comment};
    // -l signs the content itself instead of its hash, the older of the two minisign formats. The
    // verifier has to accept both.
    if (legacy) argv.push_back("-l");
    auto r = process::run_capture(argv);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    return read_file(file.string() + ".minisig");
  }
  // The URL only fills the field for tests that hand the package to verify_package directly. A
  // test that downloads sets its own.
  Manifest manifest_for(const std::string& version, const std::string& signature) {
    Manifest m;
    m.version = version;
    m.url = "http://127.0.0.1/unused";
    m.signature = signature;
    return m;
  }
  // The span borrows the string's memory, so the string must outlive it. A span of a temporary
  // string would dangle after the full expression.
  static std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  static testing::TempHome* dir_;
  static Key* good_;
  static Key* other_;
  testing::TempHome home_;
  // The script head is 27 bytes long, so the package has 70027 bytes and everything from index 27
  // on is 'x'.
  const std::string package_ = std::string("#!/bin/sh\necho new program\n") + std::string(70000, 'x');
};
testing::TempHome* UpdaterTest::dir_ = nullptr;
Key* UpdaterTest::good_ = nullptr;
Key* UpdaterTest::other_ = nullptr;

TEST_F(UpdaterTest, OnlyANewerPackageSignedWithTheProgramKeyPasses) {
  std::string good_sig = sign(*good_, package_, "timestamp:1 file:package.bin version:0.8.0");
  std::string tampered = good_sig;
  // The search text and its replacement are both 13 characters long, so only the version digit
  // changes. The signature over the file still fits, which leaves the signature over the trusted
  // comment as the one that must fail.
  auto at = tampered.find("version:0.8.0");
  ASSERT_NE(at, std::string::npos);
  tampered.replace(at, 13, "version:0.9.0");
  std::string changed = package_;
  // Index 40 lies in the padding, where the flipped bit turns 'x' (0x78) into 'y' (0x79). The
  // length stays the same, so only the content can give the change away.
  changed[40] ^= 1;

  // version is what the manifest announces, while the version inside the signature comes from the
  // comment given to sign. The two differ in the row with an older package under a newer manifest.
  // error_part is looked at only where ok is false, and tells which check refused the package.
  struct Case {
    const char* name;
    std::string package, version, signature, key;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"matching key", package_, "0.8.0", good_sig, good_->pub_text, true, ""},
      {"signature as base64", package_, "0.8.0", "", good_->pub_text, true, ""},
      {"legacy signature", package_, "0.8.0", sign(*good_, package_, "version:0.8.0", true), good_->pub_text, true, ""},
      {"wrong key", package_, "0.8.0", good_sig, other_->pub_text, false, "another key"},
      {"changed file", changed, "0.8.0", good_sig, good_->pub_text, false, "does not match"},
      {"tampered trusted comment", package_, "0.8.0", tampered, good_->pub_text, false, "trusted comment"},
      {"older version", package_, "0.6.0", sign(*good_, package_, "version:0.6.0"), good_->pub_text, false,
       "not newer"},
      {"same version", package_, "0.7.0", sign(*good_, package_, "version:0.7.0"), good_->pub_text, false,
       "not newer"},
      {"older package under a newer manifest", package_, "0.8.0", sign(*good_, package_, "version:0.6.0"),
       good_->pub_text, false, "manifest announces"},
      {"no signed version", package_, "0.8.0", sign(*good_, package_, "timestamp:1"), good_->pub_text, false,
       "declare its version"},
      {"not a signature", package_, "0.8.0", "garbage", good_->pub_text, false, "invalid update signature"},
  };
  // The same signature, carried as the base64 of the signature file.
  {
    std::string b64;
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes. For "unt" that is
    // 0x756E74, giving 29, 22, 57 and 52, or "dW50". The uint8_t casts keep a byte above 127 from
    // being sign-extended over its neighbours.
    for (; i + 2 < good_sig.size(); i += 3) {
      uint32_t n = (uint8_t(good_sig[i]) << 16) | (uint8_t(good_sig[i + 1]) << 8) | uint8_t(good_sig[i + 2]);
      b64 += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // With none left, neither branch runs and no padding is added.
    if (good_sig.size() - i == 1) {
      uint32_t n = uint8_t(good_sig[i]) << 16;
      b64 += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
    } else if (good_sig.size() - i == 2) {
      uint32_t n = (uint8_t(good_sig[i]) << 16) | (uint8_t(good_sig[i + 1]) << 8);
      b64 += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
    }
    // Index 1 is the row "signature as base64", whose signature was left empty in the table. Rows
    // put in before it would need this index changed.
    cases[1].signature = b64;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installed version is 0.7.0 for every row, so 0.8.0 is newer, 0.7.0 is the same and 0.6.0
    // is older.
    auto r = verify_package(bytes(c.package), manifest_for(c.version, c.signature), c.key, "0.7.0");
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    // error() may be read only when there is no value, so a package that passes by mistake is
    // reported by the check above and skipped here.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST_F(UpdaterTest, InstallReplacesTheProgramOnlyAfterVerification) {
  testing::MockServer server;
  // The handlers capture both strings by reference. Assigning to them between calls changes what
  // the next request receives, without registering the routes again.
  std::string manifest_text;
  std::string served = package_;
  server.server().Get("/mac/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest_text, "application/json");
  });
  server.server().Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(served, "application/octet-stream");
  });
  // The port is known only once the server has started, so manifest_json, which puts base into the
  // package URL, can be used only after this line.
  std::string base = server.start();
  auto installed = home_.root() / "bin" / "quillora-tallisen";
  write_file(installed, "old program");
  fs::permissions(installed, fs::perms(0755));

  auto manifest_json = [&](const std::string& version, const std::string& sig) {
    // platform_key() names the entry for the machine running the test, so check finds a package
    // wherever the suite runs.
    nlohmann::json j = {{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{platform_key(), {{"url", base + "/pkg"}, {"signature", sig}}}}}};
    return j.dump();
  };
  // Counts whatever lies beside the program, each comparison adding 0 or 1. Zero shows that no
  // partial download or backup stayed in the folder.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(installed.parent_path())) n += e.path() != installed;
    return n;
  };

  // An older manifest offers nothing.
  manifest_text = manifest_json("0.6.0", sign(*good_, package_, "version:0.6.0"));
  auto none = check(base + "/mac/latest.json", "0.7.0");
  // Two layers are told apart: the outer result says that the check worked, the inner optional is
  // empty because 0.6.0 is not newer than 0.7.0.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  // A changed download is refused and nothing is written.
  manifest_text = manifest_json("v0.8.0", sign(*good_, package_, "version:0.8.0"));
  auto found = check(base + "/mac/latest.json", "0.7.0");
  ASSERT_TRUE(found && found->has_value());
  // The manifest said "v0.8.0", so the leading "v" is dropped on the way.
  EXPECT_EQ((*found)->version, "0.8.0");
  EXPECT_EQ(update_json(**found, "0.7.0")["body"], "fixes");
  // The signature covers package_ alone, so eight extra bytes at the end are enough for a refusal.
  served = package_ + "trailing";
  EXPECT_FALSE(download_and_install(**found, good_->pub_text, "0.7.0", installed));
  EXPECT_EQ(read_file(installed), "old program");
  EXPECT_EQ(leftovers(), 0);

  // The genuine package replaces the program and keeps it executable.
  served = package_;
  // The manifest and key are those of the refused attempt. Only the served bytes differ.
  auto ok = download_and_install(**found, good_->pub_text, "0.7.0", installed);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(installed), package_);
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(leftovers(), 0);
}

// The transport rule holds for the manifest, the package and every redirect between; a manifest
// beyond its limit is refused while it arrives; a package signed over its whole content is
// verified from the file it was streamed to.
TEST_F(UpdaterTest, EveryHopIsHttpsOrLoopbackAndTheManifestIsBounded) {
  testing::MockServer server;
  // The target is copied into the returned handler, which runs long after moved has returned.
  auto moved = [](std::string to) {
    return [to](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", to);
    };
  };
  server.server().Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package_, "application/octet-stream");
  });
  server.server().Get("/moved-here", moved("/pkg"));
  server.server().Get("/moved-outside", moved("http://updates.example.com/pkg"));
  server.server().Get("/latest.json", moved("http://updates.example.com/latest.json"));
  server.server().Get("/huge.json", [](const httplib::Request&, httplib::Response& res) {
    // 5 << 20 is 5242880 bytes of notes in well-formed JSON, so the size is the reason for the
    // refusal and not the syntax.
    res.set_content("{\"version\":\"0.8.0\",\"notes\":\"" + std::string(5 << 20, 'n') + "\"}", "application/json");
  });
  std::string base = server.start();
  auto installed = home_.root() / "bin" / "quillora-tallisen";
  write_file(installed, "old program");

  // Signature and version are both acceptable, so the first attempt below can fail only because of
  // the redirect. The same manifest installs at the end through another URL.
  auto manifest = manifest_for("0.8.0", sign(*good_, package_, "version:0.8.0", /*legacy=*/true));
  manifest.url = base + "/moved-outside";
  auto refused = download_and_install(manifest, good_->pub_text, "0.7.0", installed);
  ASSERT_FALSE(refused);
  // The text is checked because a failed name lookup would also give an error, without showing
  // that the redirect rule was applied.
  EXPECT_NE(refused.error().find("refused redirect to http://updates.example.com"), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(installed), "old program");

  auto check_refused = check(base + "/latest.json", "0.7.0");
  ASSERT_FALSE(check_refused);
  EXPECT_NE(check_refused.error().find("refused redirect"), std::string::npos) << check_refused.error();
  // Here the first URL already breaks the rule, with no redirect involved.
  EXPECT_FALSE(check("http://updates.example.com/latest.json", "0.7.0"));
  auto huge = check(base + "/huge.json", "0.7.0");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("response body larger than"), std::string::npos) << huge.error();

  // This redirect has a relative target and stays on the loopback server, so it is followed.
  manifest.url = base + "/moved-here";
  auto ok = download_and_install(manifest, good_->pub_text, "0.7.0", installed);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(installed), package_);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(installed.parent_path())) entries += e.path() != installed;
  EXPECT_EQ(entries, 0);
}

// order is the sign of the comparison. Numeric parts compare as numbers (0.10.0 is above 0.9.9,
// alpha.2 below alpha.10), a pre-release comes before its release, and a longer pre-release beats
// its own prefix.
TEST(UpdaterVersions, FollowSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"0.8.0", "0.7.0", 1},        {"0.7.0", "0.7.0", 0},          {"0.7.0", "0.7.1", -1},
               {"0.10.0", "0.9.9", 1},       {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha.1", "1.0.0-alpha", 1},
               {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-beta", "1.0.0-alpha.9", 1}, {"v0.8.0", "0.8.0", 0}};
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a;
    EXPECT_EQ(*r, c.order) << c.a << " vs " << c.b;
  }
  // Two parts are an error and are not filled up to 0.8.0.
  EXPECT_FALSE(compare_versions("0.8", "0.7.0"));
}

TEST(UpdaterManifest, NeedsAPackageForThisPlatform) {
  // The three refusals are an empty platform list, a missing version and a version that is not
  // numeric.
  EXPECT_FALSE(parse_manifest(R"({"version":"0.8.0","platforms":{}})", "linux-x86_64"));
  EXPECT_FALSE(parse_manifest(R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "linux-x86_64"));
  EXPECT_FALSE(parse_manifest(R"({"version":"eight","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                              "linux-x86_64"));
  // "u" and "s" are accepted, so parsing does not judge the URL or the signature. Missing notes
  // leave the optional empty.
  auto m = parse_manifest(R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                          "linux-x86_64");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->url, "u");
  EXPECT_FALSE(m->notes);
}

}  // namespace
}  // namespace quillora::shell::updater
