// The embedded asset table built from frontend/dist, and the resolution of web-view requests.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "logging/log.hpp"
#include "shell/asset_resolution.hpp"
#include "shell/assets.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace assets = quillora::shell::assets;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Whether a page's text loads something from another host: a src= or href= that starts with // or
// http(s)://, a url() of such an address, an @import, or a fetch() of an http(s) address, in any
// case. A scan by hand: the standard regex engine needs minutes for the bundles under the
// sanitizers.
bool loads_from_outside(std::string_view page) {
  // The lower-cased copy is what makes the scan ignore case, so the patterns below must be written
  // in lower case.
  std::string text(page);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // non-ASCII bytes would give where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  // Gives the index of the first non-space from i on, or text.size() when there is none, so
  // callers test the bound before they read text[i].
  auto space = [&](size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
  };
  // compare() throws when i is past text.size(), but i equal to it is fine and just fails to
  // match. The callers step forward only over characters already matched, which keeps i in range.
  auto at = [&](size_t i, std::string_view s) { return text.compare(i, s.size(), s) == 0; };
  // [http: | https:] //, from i.
  auto remote = [&](size_t i) {
    if (at(i, "http:")) i += 5;
    else if (at(i, "https:")) i += 6;
    return at(i, "//");
  };
  // Steps over one opening quote if there is one, because HTML attributes and url() may go
  // without.
  auto quote = [&](size_t i) { return i < text.size() && (text[i] == '"' || text[i] == '\'') ? i + 1 : i; };
  // An @import counts whatever it names, even a local style sheet.
  if (text.find("@import") != std::string::npos) return true;
  // The names match inside longer words too, so "x.src =" is found. The "=" required after them
  // keeps out a policy's "script-src 'self'", where a quote follows instead.
  for (std::string_view name : {"src", "href"}) {
    for (size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
      size_t i = space(p + name.size());
      if (i < text.size() && text[i] == '=' && remote(quote(space(i + 1)))) return true;
    }
  }
  // Spaces and a quote may stand between the parenthesis and the address. A data: address passes,
  // as it starts with neither a scheme looked for nor slashes.
  for (size_t p = text.find("url("); p != std::string::npos; p = text.find("url(", p + 1))
    if (remote(quote(space(p + 4)))) return true;
  for (size_t p = text.find("fetch("); p != std::string::npos; p = text.find("fetch(", p + 1)) {
    // Without this test "prefetch(" would match at its "fetch(". A dot before the name is allowed,
    // so "window.fetch(" still counts.
    const bool word_start = p == 0 || !(std::isalnum(static_cast<unsigned char>(text[p - 1])) || text[p - 1] == '_');
    const size_t i = space(p + 6);
    // Unlike above, the quote is required: fetch(url) with a variable says nothing about the host
    // and is not reported.
    if (word_start && i < text.size() && (text[i] == '"' || text[i] == '\'') && (at(i + 1, "http:") || at(i + 1, "https:")))
      return true;
  }
  return false;
}

// Builds the hash in the quoted form of a Content-Security-Policy source, so it can be compared
// directly with what script_hashes() lists.
std::string script_hash(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock appends a
  // NUL. For the 32-byte digest that is 4 * 11 + 1 = 45. The returned length, 44, then trims the
  // NUL away.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len)));
  return "'sha256-" + b64 + "'";
}

// Compresses in one call with the given window size in bits, so tests can make streams with a
// chosen header.
Bytes brotli(std::string_view input, int window) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size()) + 16;
  Bytes out(size);
  // size goes in as the capacity of out and comes back as the number of bytes written, hence the
  // resize afterwards.
  EXPECT_TRUE(BrotliEncoderCompress(9, window, BROTLI_MODE_GENERIC, input.size(),
                                    reinterpret_cast<const uint8_t*>(input.data()), &size, out.data()));
  out.resize(size);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Finds bundle files whose names have a variable middle part. Takes the first match in table order
// and returns an empty string when there is none.
std::string first_key_with(std::string_view prefix, std::string_view suffix) {
  for (const auto& e : assets::entries())
    if (e.key.starts_with(prefix) && ends_with(e.key, suffix)) return std::string(e.key);
  return {};
}

// Collects the debug lines of the asset resolution while it lives.
class LogCapture {
 public:
  // The sink holds this object's address, so a capture must stay where it was built until it is
  // destroyed.
  LogCapture() {
    quillora::log::configure("quillora_tallisen::shell::assets=debug", "never");
    quillora::log::set_sink_for_tests(&LogCapture::sink, this, false);
  }
  // The sink is detached before lines is destroyed, so no later log line is written into a dead
  // object. The filter is then set back to empty for the tests that follow.
  ~LogCapture() {
    quillora::log::set_sink_for_tests(nullptr, nullptr, false);
    quillora::log::configure("", "never");
  }
  std::vector<std::string> lines;

 private:
  // Static, because the sink is a plain function with a user pointer. The line is copied into a
  // string, so it does not depend on how long the view stays valid.
  static void sink(std::string_view line, void* user) { static_cast<LogCapture*>(user)->lines.emplace_back(line); }
};

}  // namespace

// ---- the table built from our front end ----

TEST(AssetTable, HoldsEveryFileOfTheFrontEndByteForByte) {
  std::set<std::string> on_disk;
  for (const auto& f : fs::recursive_directory_iterator(QT_FRONTEND_DIST))
    if (f.is_regular_file()) on_disk.insert("/" + fs::relative(f.path(), QT_FRONTEND_DIST).generic_string());
  std::set<std::string> keys;
  for (const auto& e : assets::entries()) keys.insert(std::string(e.key));
  // Equality works both ways: a file left out of the table fails, and so does an entry whose file
  // is gone from disk.
  EXPECT_EQ(keys, on_disk);

  for (const auto& e : assets::entries()) {
    SCOPED_TRACE(std::string(e.key));
    EXPECT_EQ(assets::stream_window_bits(e.stream), 22);
    auto served = assets::get(e.key);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->size(), e.size);
    // get() must give the same bytes as unpacking the entry's stream directly, and the next check
    // ties both to the file on disk.
    EXPECT_EQ(*served, *assets::decompress(e.stream));
    EXPECT_EQ(text_of(*served), quillora::testing::read_file(fs::path(QT_FRONTEND_DIST) / e.key.substr(1)));
    // find must return the table's own element. Two entries with one key would fail here, though
    // the set above merges them.
    EXPECT_EQ(assets::find(e.key), &e);
  }
}

TEST(AssetTable, LooksUpKeysExactly) {
  // Keys need their leading slash and exact case. "/" has no entry either: turning it into the
  // index page is the work of resolve_request, not of the table.
  for (const char* missing : {"/Index.html", "index.html", "/index.htm", "/index.html/", "", "/", "/assets",
                              "/index.html\n", "/splashscreen.HTML"})
    EXPECT_EQ(assets::find(missing), nullptr) << missing;
  EXPECT_FALSE(assets::get("/Index.html"));
}

TEST(AssetTable, ScriptHashesCoverEveryScriptAndNothingElse) {
  std::set<std::string> expected;
  size_t scripts = 0;
  for (const auto& e : assets::entries()) {
    if (!ends_with(e.key, ".js") && !ends_with(e.key, ".mjs")) continue;
    ++scripts;
    expected.insert(script_hash(*assets::get(e.key)));
  }
  // With no scripts at all, the comparisons below would hold for an empty list.
  ASSERT_GT(scripts, 0u);
  auto list = assets::script_hashes();
  // The count is checked apart from the sets because two scripts with equal content share one
  // hash. The list must still hold one item per script.
  EXPECT_EQ(list.size(), scripts);
  std::set<std::string> listed(list.begin(), list.end());
  EXPECT_EQ(listed, expected);
  // 8 characters of opening quote and "sha256-", 44 of base64 and the closing quote make 53.
  for (auto h : list) EXPECT_EQ(h.size(), 53u) << h;
  EXPECT_TRUE(assets::page_hashes("/index.html").empty());
  EXPECT_TRUE(assets::page_hashes("/splashscreen.html").empty());
}

// Tests the scanner itself. The next test only expects "false" from it, so a scanner that found
// nothing would go unnoticed there.
TEST(AssetTable, RemoteLoadsAreFoundInEveryForm) {
  struct Case {
    const char* text;
    bool remote;
  } cases[] = {
      {R"(<script src="https://cdn.example.com/a.js">)", true},
      {R"(<link HREF = '//fonts.example.com/x.css'>)", true},
      {"<img src=http://example.com/a.png>", true},
      {R"(a{background:URL( "https://example.com/b.png")})", true},
      {"b{background:url(//example.com/c.png)}", true},
      {R"(@IMPORT "x.css";)", true},
      {R"(fetch( 'https://example.com/api'))", true},
      {R"(x.src="//host/p")", true},
      {R"(<script src="/assets/index.js">)", false},
      {R"(<a href="#top">)", false},
      {"a{background:url(data:image/png;base64,AAAA)}", false},
      {R"(prefetch("https://example.com"))", false},
      {R"(fetch(url))", false},
      {R"(const ns = "http://www.w3.org/2000/svg";)", false},
      {R"(src = "./a.js" // https://example.com)", false},
  };
  // The last two false cases show that an address counts only where a load begins: a namespace
  // string follows none of the patterns, and a comment's "//" comes after the local value "./a.js"
  // has already been judged.
  for (const auto& c : cases) EXPECT_EQ(loads_from_outside(c.text), c.remote) << c.text;
}

TEST(AssetTable, PagesLoadNothingFromOutsideTheProgram) {
  // Only the SVG namespace name may name a remote host; it is never fetched.
  for (const auto& e : assets::entries()) {
    if (!ends_with(e.key, ".html") && !ends_with(e.key, ".css") && !ends_with(e.key, ".js")) continue;
    EXPECT_FALSE(loads_from_outside(text_of(*assets::get(e.key)))) << e.key;
  }
  // These checks pin what the program needs from the built page: the mount point, the title and a
  // policy in a meta element that allows scripts from the page's own origin and no inline code.
  std::string index = text_of(*assets::get("/index.html"));
  EXPECT_NE(index.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(index.find("<title>Quillora Tallisen</title>"), std::string::npos);
  EXPECT_NE(index.find(R"(http-equiv="Content-Security-Policy")"), std::string::npos);
  EXPECT_NE(index.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(index.find("'unsafe-inline'"), std::string::npos);
  // Every script of the page is a file of its own: no inline script.
  EXPECT_FALSE(std::regex_search(index, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)")));
  EXPECT_FALSE(first_key_with("/assets/", ".woff2").empty()) << "the Inter font is bundled";
}

// The page's policy allows images from the page itself, the blob: images of previews and the
// avatar service's origin only; an address that would add a source or a directive adds nothing.
TEST(PagePolicy, NamesTheAvatarOriginAndNothingElse) {
  // An empty origin means that the address is refused.
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://avatars.example.com", "https://avatars.example.com"},
      {"https://avatars.example.com/base/path?x=1#f", "https://avatars.example.com"},
      {"http://127.0.0.1:38211", "http://127.0.0.1:38211"},
      {"https://[::1]:8443/a", "https://[::1]:8443"},
      {"HTTPS://Avatars.Example.com", "https://avatars.example.com"},
      {"https://a.example.com; script-src *", ""},
      {"https://a.example.com 'unsafe-inline'", ""},
      {"https://user@a.example.com", ""},
      {"javascript:alert(1)", ""},
      {"data:image/png;base64,AAAA", ""},
      {"file:///etc/passwd", ""},
      {"not a url", ""},
      {"", ""},
  };
  // Accepted addresses are cut down to scheme, host and port, with the host in lower case. Path,
  // query and fragment go. A space or semicolon after the host would end the source or the
  // directive, so such an address is refused whole and not shortened.
  for (const auto& c : cases) EXPECT_EQ(assets::policy_origin(c.url), c.origin) << c.url;

  auto page = assets::resolve_request("/");
  ASSERT_TRUE(page);
  std::string built = text_of(page->bytes);
  // Without the placeholder in the built page, its absence after filling would prove nothing.
  ASSERT_NE(built.find(assets::avatar_origin_placeholder), std::string::npos);
  // Changes the page's bytes in place, so the text before it was copied into built first.
  assets::fill_page_policy(*page, "https://avatars.example.com/7.x");
  std::string served = text_of(page->bytes);
  EXPECT_EQ(served.find(assets::avatar_origin_placeholder), std::string::npos);
  std::smatch m;
  // The group runs from after "img-src " to the next semicolon or quote, which is the directive's
  // whole value. m points into served, so served must not change while m is read.
  ASSERT_TRUE(std::regex_search(served, m, std::regex("img-src ([^;\"]*)")));
  EXPECT_EQ(m[1].str(), "'self' blob: https://avatars.example.com");
  // Everything else of the page stays as built.
  std::string expected = built;
  // Replaces one occurrence. As served has no placeholder left, equality also shows that the page
  // contained exactly one.
  expected.replace(expected.find(assets::avatar_origin_placeholder), assets::avatar_origin_placeholder.size(),
                   "https://avatars.example.com");
  EXPECT_EQ(served, expected);

  auto refused = assets::resolve_request("/index.html");
  assets::fill_page_policy(*refused, "https://a.example.com; script-src *");
  // The assignment yields served itself, not a temporary, which regex_search would reject because
  // m keeps iterators into the text.
  ASSERT_TRUE(std::regex_search(served = text_of(refused->bytes), m, std::regex("img-src ([^;\"]*)")));
  // A refused address leaves the placeholder replaced by nothing, so the space before it stays and
  // the other sources still apply.
  EXPECT_EQ(m[1].str(), "'self' blob: ");
  EXPECT_EQ(served.find("script-src *"), std::string::npos);

  // Other files are served as they are built.
  auto logo = assets::resolve_request("/quillora-logo.svg");
  ASSERT_TRUE(logo);
  // A copy, because fill_page_policy works on logo->bytes directly.
  Bytes before = logo->bytes;
  assets::fill_page_policy(*logo, "https://avatars.example.com");
  EXPECT_EQ(logo->bytes, before);
}

TEST(AssetTable, SplashPageIsTheStaticPulsingLogo) {
  std::string splash = text_of(*assets::get("/splashscreen.html"));
  EXPECT_EQ(splash.find("<script"), std::string::npos);
  for (const char* needle : {"<title>Loading Quillora Tallisen</title>", "#EDEDED", "#2B2B2F",
                             "prefers-color-scheme: dark",
                             "-apple-system, BlinkMacSystemFont, 'Segoe UI', 'Helvetica Neue', Arial, sans-serif",
                             R"(viewBox="0 0 171.97916 171.97917")", R"(aria-label="Quillora AI Logo")",
                             "<title>Quillora AI Logo</title>", R"(fill="#6961eb")", "width: 64px", "height: 64px",
                             "margin-bottom: 32px", "2.25s", "infinite", "overflow: hidden"})
    EXPECT_NE(splash.find(needle), std::string::npos) << needle;
  // The order sets the animation: segments start one after another, from the top right leftwards,
  // down the left side and along the bottom to the right.
  const char* order[] = {"top-right",       "top-center-bot",  "top-center-top", "top-left",       "center-left-top",
                         "center-left-bot", "bot-left",        "bot-center-top", "bot-center-bot", "bot-right"};
  for (int i = 0; i < 10; ++i) {
    char delay[64];
    // Each segment starts 0.25 s after the one before: 0.00s for "top-right", 0.50s for
    // "top-center-top" and 2.25s for "bot-right". Two decimals are needed to match the page's
    // text.
    std::snprintf(delay, sizeof delay, "#%s { animation-delay: %.2fs; }", order[i], i * 0.25);
    EXPECT_NE(splash.find(delay), std::string::npos) << delay;
    EXPECT_NE(splash.find(std::string("<path id=\"") + order[i] + "\""), std::string::npos) << order[i];
  }
}

// ---- request resolution on the real table ----

TEST(ResolveRequest, AnswersEveryRequestOfThePageList) {
  // Looked up by prefix and suffix, so a rebuild that changes the rest of the name does not break
  // the test.
  const std::string script = first_key_with("/assets/index-", ".js");
  const std::string style = first_key_with("/assets/index-", ".css");
  const std::string woff2 = first_key_with("/assets/", ".woff2");
  ASSERT_FALSE(script.empty());
  struct Case {
    std::string request, key, mime;
  };
  // Four kinds of request: exact names, names that need ".html" added, names matching after
  // decoding or after the query is cut, and unknown names or folders, which get the index page.
  // "%73" is "s" and "%2E" is ".".
  const std::vector<Case> cases{
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/splashscreen", "/splashscreen.html", "text/html"},
      {"/splashscreen.html", "/splashscreen.html", "text/html"},
      {"/%73plashscreen%2Ehtml", "/splashscreen.html", "text/html"},
      {"/quillora-logo.svg?v=2", "/quillora-logo.svg", "image/svg+xml"},
      {"/quillora-logo.svg#mark", "/quillora-logo.svg", "image/svg+xml"},
      {"/settings", "/index.html", "text/html"},
      {"/assets", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/?page=1", "/index.html", "text/html"},
      {script, script, "text/javascript"},
      {style, style, "text/css"},
      {woff2, woff2, "font/woff2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = assets::resolve_request(c.request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime_type, c.mime);
    EXPECT_EQ(served->bytes, *assets::get(c.key));
  }
}

TEST(ResolveRequest, WritesOneDebugLinePerFailedCandidate) {
  LogCapture capture;
  auto served = assets::resolve_request("/settings");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  // "/settings" has four candidates and the last one is found, which leaves three failures to
  // report, in the order tried.
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_NE(capture.lines[0].find("/settings not found; fallback to /settings.html"), std::string::npos);
  EXPECT_NE(capture.lines[1].find("/settings.html not found; fallback to /settings/index.html"), std::string::npos);
  EXPECT_NE(capture.lines[2].find("/settings/index.html not found; fallback to /index.html"), std::string::npos);
  // Cleared so that the last check sees just the direct hit, which must log nothing.
  capture.lines.clear();
  ASSERT_TRUE(assets::resolve_request("/index.html"));
  EXPECT_TRUE(capture.lines.empty());
}

// ---- resolution steps on a table of our own ----

class FakeTable {
 public:
  void add(std::string key, std::string_view content) { streams_[std::move(key)] = brotli(content, 22); }
  // Stores the bytes as given, so a test can plant a stream that does not decompress.
  void add_stream(std::string key, Bytes stream) { streams_[std::move(key)] = std::move(stream); }
  // The returned function keeps a pointer to this table, so the table must outlive it and stay in
  // place.
  assets::detail::Getter getter() {
    return [this](std::string_view key) -> std::optional<Bytes> {
      // Recorded before the lookup, so asked lists the misses as well as the hit.
      asked.emplace_back(key);
      auto it = streams_.find(std::string(key));
      if (it == streams_.end()) return std::nullopt;
      return assets::decompress(it->second);
    };
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, Bytes> streams_;
};

TEST(ResolveRequest, TriesTheCandidatesInOrder) {
  FakeTable t;
  t.add("/index.html", "<main>");
  t.add("/about.html", "<about>");
  t.add("/docs/index.html", "<docs>");
  struct Case {
    std::string request, key;
    std::vector<std::string> asked;
  };
  // An empty path becomes "index.html" before any lookup, so it asks once. "/docs/" loses its
  // slash first and so is tried as a plain name and with ".html" before the folder's index page.
  const std::vector<Case> cases{
      {"/about", "/about.html", {"/about", "/about.html"}},
      {"/docs/", "/docs/index.html", {"/docs", "/docs.html", "/docs/index.html"}},
      {"/nothing", "/index.html", {"/nothing", "/nothing.html", "/nothing/index.html", "/index.html"}},
      {"", "/index.html", {"/index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // asked grows over the table's whole life, so without this the second case would still hold
    // the keys of the first.
    t.asked.clear();
    auto served = assets::detail::resolve_with(c.request, t.getter());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(t.asked, c.asked);
  }
}

TEST(ResolveRequest, PercentDecodesAndIgnoresTheQuery) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-slide-one";
  FakeTable t;
  t.add("/index.html", "<main>");
  t.add("/slides/tutorial-1.png", png);
  // Hex digits work in either case, and both a query and a fragment are cut off before the lookup.
  for (const char* request : {"/slides/tutorial%2D1.png", "/slides/tutorial-1.png?v=2", "/slides/tutorial%2d1.png#x"}) {
    SCOPED_TRACE(request);
    auto served = assets::detail::resolve_with(request, t.getter());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/slides/tutorial-1.png");
    EXPECT_EQ(served->mime_type, "image/png");
    EXPECT_EQ(text_of(served->bytes), png);
  }
}

TEST(ResolveRequest, CorruptStreamCountsAsNoEntry) {
  // The bad streams are one cut short by two bytes, one with a byte after its end, one that is not
  // brotli, and an empty one. The trailing byte shows that a complete stream is refused too if
  // anything follows it.
  Bytes good = brotli("<about>", 22);
  Bytes truncated(good.begin(), good.end() - 2);
  Bytes trailing = good;
  trailing.push_back(0x00);
  for (const Bytes& bad : {truncated, trailing, bytes_of("not brotli at all"), Bytes{}}) {
    FakeTable t;
    t.add("/index.html", "<main>");
    t.add_stream("/about", bad);
    t.add("/about.html", "<about page>");
    auto served = assets::detail::resolve_with("/about", t.getter());
    ASSERT_TRUE(served);
    // The broken "/about" must not end the search: the next candidate is served, as if the key did
    // not exist.
    EXPECT_EQ(served->key, "/about.html");
    EXPECT_EQ(text_of(served->bytes), "<about page>");
    EXPECT_FALSE(assets::decompress(bad));
  }
  // When even "/index.html" is missing there is no answer at all, not an empty page.
  FakeTable empty;
  EXPECT_FALSE(assets::detail::resolve_with("/", empty.getter()));
}

TEST(ResolveRequest, NormalisesThePath) {
  // Results have no leading slash. "//" gives an empty path, not the index page. Broken escapes
  // such as "%zz" or a final "%4" stay as written, and a byte that is not valid UTF-8 becomes
  // U+FFFD. The query is cut before the trailing slash, so "/x/?q" gives "x".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "index.html"},
      {"/", "index.html"},
      {"//", ""},
      {"/a/b/", "a/b"},
      {"/a%20b", "a b"},
      {"/a%2fb", "a/b"},
      {"/a%zzb%4", "a%zzb%4"},
      {"/%", "%"},
      {"/a%FFb", "a\xEF\xBF\xBD" "b"},
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/x?y/z", "x"},
      {"/x#y?z", "x"},
      {"/x/?q", "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(assets::detail::normalize_request_path(in), out) << in;
}

TEST(MimeType, BySignatureThenByExtension) {
  // These bytes start with no known signature, so the extension alone decides in the table below.
  const Bytes text = bytes_of("body { color: red }");
  // The length is given because the literal contains NULs: 8 signature bytes, 4 length bytes and
  // "IHDR" make 16.
  const Bytes png = bytes_of(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // Extensions are matched in exact case, and unknown or missing ones count as "text/html". That
  // includes ".woff2", so a font gets its type from its signature alone.
  const std::vector<std::pair<std::string, std::string>> by_extension{
      {"a.css", "text/css"},        {"a.less", "text/css"},          {"a.sass", "text/css"},
      {"a.styl", "text/css"},       {"a.csv", "text/csv"},           {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"},                         {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"}, {"a.json", "application/json"},  {"a.jsonld", "application/ld+json"},
      {"a.mp4", "video/mp4"},       {"a.bin", "application/octet-stream"},
      {"a.rtf", "application/rtf"}, {"a.svg", "image/svg+xml"},      {"a.txt", "text/plain"},
      {"a.woff2", "text/html"},     {"a.map", "text/html"},          {"settings", "text/html"},
      {"dir.v2/file", "text/html"}, {"a.JS", "text/html"},
  };
  for (const auto& [path, type] : by_extension) EXPECT_EQ(assets::mime_type_for(path, text), type) << path;
  // A recognised signature wins over the extension, except for ".svg".
  EXPECT_EQ(assets::mime_type_for("slides/tutorial-1.png", png), "image/png");
  EXPECT_EQ(assets::mime_type_for("image.js", png), "image/png");
  EXPECT_EQ(assets::mime_type_for("logo.svg", png), "image/svg+xml");
  EXPECT_EQ(assets::mime_type_for("font.bin", bytes_of("wOF2\0\1\0\0")), "font/woff2");
  EXPECT_EQ(assets::mime_type_for("doc", bytes_of("%PDF-1.7")), "application/pdf");
  // Empty content has no signature to read and falls back to the extension.
  EXPECT_EQ(assets::mime_type_for("x.txt", Bytes{}), "text/plain");
}

TEST(BrotliStream, HeaderAnnouncesTheWindow) {
  const std::string input(200000, 'q');
  // The header's length varies with the window: 16 takes one bit, 17 takes seven, and 18 to 24
  // take four, so these sizes cover three ways to read it.
  for (int window : {16, 17, 18, 20, 22, 24})
    EXPECT_EQ(assets::stream_window_bits(brotli(input, window)), window) << window;
  // With no first byte there is no window to report, which must give nullopt and not a default
  // size.
  EXPECT_EQ(assets::stream_window_bits(Bytes{}), std::nullopt);
  EXPECT_EQ(assets::stream_window_bits(Bytes{0x11, 0x00}), std::nullopt);  // large-window marker
}
