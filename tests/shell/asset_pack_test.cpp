// The packing tool on a folder of awkward names: empty files, spaces, quotes, backslashes,
// non-ASCII names, "?" in a name, nested folders, letter case.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <set>

#include "shell/asset_resolution.hpp"
#include "shell/assets.hpp"
#include "support/temp_home.hpp"

namespace quillora::shell::assets::fixture {
// The same three functions that the shipped table offers, in a nested namespace so the fixture
// folder's definitions do not clash with it.
std::span<const StoredAsset> entries();
const StoredAsset* find(std::string_view key);
std::span<const std::string_view> script_hashes();
}  // namespace quillora::shell::assets::fixture

namespace fs = std::filesystem;
namespace assets = quillora::shell::assets;
namespace fixture = quillora::shell::assets::fixture;

namespace {

// A missing key and a stream that does not decompress both give nullopt, which resolve_with treats
// as "try the next candidate".
std::optional<std::vector<uint8_t>> fixture_get(std::string_view key) {
  const auto* e = fixture::find(key);
  if (!e) return std::nullopt;
  return assets::decompress(e->stream);
}

std::string hash_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // 32 digest bytes become 44 characters, and EVP_EncodeBlock adds a NUL, so 64 is ample. Its
  // return value leaves the NUL out, and resize cuts to that.
  std::string b64(64, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len)));
  return "'sha256-" + b64 + "'";
}

}  // namespace

TEST(AssetPack, EveryFileBecomesOneEntryUnderItsExactName) {
  std::set<std::string> on_disk;
  for (const auto& f : fs::recursive_directory_iterator(QT_FIXTURE_DIST))
    if (f.is_regular_file()) on_disk.insert("/" + fs::relative(f.path(), QT_FIXTURE_DIST).generic_string());
  // Keeps the comparison below from passing on an empty folder.
  ASSERT_GE(on_disk.size(), 10u);
  std::set<std::string> keys;
  for (const auto& e : fixture::entries()) {
    SCOPED_TRACE(std::string(e.key));
    keys.insert(std::string(e.key));
    EXPECT_EQ(assets::stream_window_bits(e.stream), 22);
    // Comparing addresses also catches duplicate keys, which the set would hide: find could return
    // just one of the two entries.
    EXPECT_EQ(fixture::find(e.key), &e);
    auto bytes = fixture_get(e.key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), e.size);
    // The key's leading slash has to go, or operator/ would take it as an absolute path and drop
    // the folder.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              quillora::testing::read_file(fs::path(QT_FIXTURE_DIST) / e.key.substr(1)));
  }
  EXPECT_EQ(keys, on_disk);
  EXPECT_TRUE(fixture::find("/empty.txt"));
  EXPECT_EQ(fixture::find("/empty.txt")->size, 0u);
  // Near misses in case, spacing, quote or accent. Keys are compared undecoded, so %20 matches
  // nothing here, and folders have no entry.
  for (const char* other : {"/upper.js", "/assets/upper.JS", "/weird%20name.txt", "/weird name.txt ", "/deep/er",
                            "/deep/er/", "/q'uote.js", "/unï.html"})
    EXPECT_EQ(fixture::find(other), nullptr) << other;
}

TEST(AssetPack, ScriptHashesAreSortedWithoutRegardToCase) {
  // ".JS" in capitals is not a script name; ".mjs" is.
  const std::vector<std::string> scripts{"/assets/alpha.js", "/assets/lower.mjs", "/assets/Middle.js", "/q\"uote.js"};
  // Compared position by position: plain byte order would put "/assets/Middle.js" first, since 'M'
  // sorts before 'a'.
  auto list = fixture::script_hashes();
  ASSERT_EQ(list.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(list[i], hash_of(quillora::testing::read_file(fs::path(QT_FIXTURE_DIST) / scripts[i].substr(1))))
        << scripts[i];
}

TEST(AssetPack, AwkwardNamesResolveThroughPercentDecoding) {
  struct Case {
    std::string request, key;
  };
  // A raw "?" starts the query, so "/a?b.txt" asks for "/a" and ends at the index page. "%3F" is
  // decoded after that cut and stays in the name.
  const std::vector<Case> cases{
      {"/weird%20name.txt", "/weird name.txt"},
      {"/a%3Fb.txt", "/a?b.txt"},
      {"/a?b.txt", "/index.html"},
      {"/q%22uote.js", "/q\"uote.js"},
      {"/back%5Cslash.css", "/back\\slash.css"},
      {"/%C3%BCn%C3%AF", "/\xC3\xBCn\xC3\xAF.html"},
      {"/deep/er/", "/deep/er/index.html"},
      {"/empty.txt", "/empty.txt"},
  };
  auto getter = [](std::string_view key) { return fixture_get(key); };
  for (const auto& c : cases) {
    auto served = assets::detail::resolve_with(c.request, getter);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
}
