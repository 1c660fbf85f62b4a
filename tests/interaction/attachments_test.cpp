// Attached files as the model sees them: text parts, base64 image and PDF blocks, the attached
// names and their log summary, and how each provider's request carries the blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "files/page_access.hpp"
#include "interaction/attachments.hpp"
#include "llm/claude_provider.hpp"
#include "llm/conversions.hpp"
#include "llm/gemini_provider.hpp"
#include "llm/openai_provider.hpp"
#include "logging/log.hpp"
#include "support/log_capture.hpp"
#include "support/page_read_rule.hpp"
#include "support/test_app.hpp"
#include "vault/encoding.hpp"

using namespace quillora;
using namespace quillora::interaction;
using quillora::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The lengths are given because these literals contain zero bytes, and a string built from the
// bare pointer would stop at the first one. The samples hold the start of a file, not a whole
// picture, which is enough where the signature decides.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR", 8) + "\xFB\xFF";
const std::string kGif = "GIF89a\x01\x00\x01\x00";
// 16 bytes: "RIFF", a four-byte size, "WEBP" and "VP8 ". The size contains zeros, hence the
// explicit length.
const std::string kWebp = std::string("RIFF\x1A\0\0\0WEBPVP8 ", 16);
const std::string kJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF";
const std::string kBmp = std::string("BM\x36\0\0\0\0\0", 8);
const std::string kTiff = std::string("II*\0\x08\0\0\0", 8);
// The literal is split after \x18 because a hex escape takes every hex digit that follows, and the
// "f" of "ftyp" is one. The same split appears below before "caf" and "ftypavif".
const std::string kHeic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16);
const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n";
const std::string kSvg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>";

// The test framework builds a new fixture object for each test, so rows, files and the temporary
// home of one test are not seen by the next.
class AttachmentFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = app_.home.root() / "files"; }

  // Returns the full path, ready for insert_row. The name may contain a subfolder, as in
  // "allowed/notes.txt".
  fs::path file(const std::string& name, std::string_view content) {
    write_file(dir_ / name, content);
    return dir_ / name;
  }

  // A resources row written straight to the table; `is_available` is the SQL value as written.
  void insert_row(const std::string& id, const std::string& path, const std::string& name,
                  std::optional<std::string> file_type, const std::string& resource_type = "file_path",
                  const std::string& is_available = "1") {
    // Opens its own connection to the app database. A failed ASSERT leaves this helper but not the
    // calling test, which goes on without the row.
    auto c = db::open_app_database();
    ASSERT_TRUE(c) << c.error();
    // is_available is pasted into the SQL text while the other values are bound. That lets a test
    // store a value of another SQL type, such as the text 'yes'. A file_type without a value is
    // stored as NULL.
    auto r = c->execute(fmt::format("INSERT INTO resources (id, path, name, resource_type, file_type, is_available) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, {})",
                                    is_available),
                        id, path, name, resource_type, file_type);
    ASSERT_TRUE(r) << r.error();
  }

  // For tests that expect loading to succeed: an error is recorded and an empty set returned, so
  // the checks after it still run. The test that expects an error calls load_attachments directly.
  AttachmentSet load(const std::vector<std::string>& ids) {
    auto set = load_attachments(*app_.app, ids);
    EXPECT_TRUE(set) << set.error();
    return set ? *set : AttachmentSet{};
  }

  quillora::testing::TestApp app_;
  fs::path dir_;
};

// Builds the expected block with the program's own base64 encoder, so a comparison with it proves
// the block's shape and media type but not the encoding.
// BlocksCarryTheWholeFileInPaddedStandardBase64 checks the encoding.
nlohmann::json block(const char* type, const char* media_type, std::string_view bytes) {
  return {{"type", type},
          {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", vault::base64_encode(bytes)}}}};
}

}  // namespace

TEST_F(AttachmentFiles, EachFileKindGivesItsTextPartOrBlock) {
  // A case fills either part or blk and leaves the other empty, and the empty one is checked too:
  // a text file must give no block, and a PNG no text part.
  struct Case {
    const char* file;  // written under the home's files folder; "" writes nothing
    std::string content;
    // This column picks the treatment: "text", "data", "image" or "pdf". A missing or different
    // value ends in the binary note, and case counts, so "Image" is treated as binary even though
    // the file is a PNG.
    std::optional<std::string> file_type;
    std::optional<std::string> part;   // the one expected text part
    std::optional<nlohmann::json> blk; // the one expected content block
  };
  // The length of 3 keeps the zero byte and the "b" after it. The case below shows that a zero
  // byte in a text file is passed on and does not turn it into a binary one.
  const std::string nul_text("a\0b", 3);
  // For "data" the extension picks the label, and case counts there: t.csv is "CSV data" but
  // table.CSV just "data file". For "image" the bytes win over the extension, so really-jpeg.png
  // is sent as image/jpeg and a BMP named .png is refused as BMP. In "ok \xC3\x28" the byte C3
  // opens a two-byte sequence that 28 cannot continue, so C3 becomes one replacement character and
  // 28 stays as "(". In latin1.txt the leading byte order mark is dropped while the \r\n is kept.
  const Case cases[] = {
      {"notes.txt", "hello\nworld", "text", "--- File: notes.txt ---\nhello\nworld", {}},
      {"empty.md", "", "text", "--- File: empty.md ---\n", {}},
      {"nul.txt", nul_text, "text", "--- File: nul.txt ---\n" + nul_text, {}},
      {"a.json", R"({"k":1})", "data", "--- File: a.json (JSON data) ---\n{\"k\":1}", {}},
      {"t.csv", "a,b\n1,2", "data", "--- File: t.csv (CSV data) ---\na,b\n1,2", {}},
      {"t.tsv", "a\tb", "data", "--- File: t.tsv (TSV data) ---\na\tb", {}},
      {"table.CSV", "a,b", "data", "--- File: table.CSV (data file) ---\na,b", {}},
      {"table", "a,b", "data", "--- File: table (data file) ---\na,b", {}},
      // Not UTF-8: sent as the preview shows it, each undecodable piece one replacement character.
      {"bad.txt", "ok \xC3\x28", "text", "--- File: bad.txt (not UTF-8: unreadable bytes shown as \uFFFD) ---\nok \uFFFD(", {}},
      {"latin1.txt", "\xEF\xBB\xBF" "caf\xE9\r\n", "text",
       "--- File: latin1.txt (not UTF-8: unreadable bytes shown as \uFFFD) ---\ncaf\uFFFD\r\n", {}},
      {"bad.json", "\xFF", "data", "--- File: bad.json (JSON data, not UTF-8: unreadable bytes shown as \uFFFD) ---\n\uFFFD", {}},
      {"photo.PNG", kPng, "image", {}, block("image", "image/png", kPng)},
      {"anim.gif", kGif, "image", {}, block("image", "image/gif", kGif)},
      {"pic.webp", kWebp, "image", {}, block("image", "image/webp", kWebp)},
      {"photo.jpeg", kJpeg, "image", {}, block("image", "image/jpeg", kJpeg)},
      {"really-jpeg.png", kJpeg, "image", {}, block("image", "image/jpeg", kJpeg)},
      {"no-extension", kPng, "image", {}, block("image", "image/png", kPng)},
      {"logo.svg", kSvg, "image", "--- File: logo.svg (SVG image) ---\n" + kSvg, {}},
      {"svg-inside.png", kSvg, "image", "--- File: svg-inside.png (SVG image) ---\n" + kSvg, {}},
      {"broken.svg", "<svg>\xFF</svg>", "image",
       "--- File: broken.svg (image could not be read: stream did not contain valid UTF-8) ---", {}},
      {"photo.bmp", kBmp, "image", "--- File: photo.bmp (image format not supported: BMP) ---", {}},
      {"bmp-inside.png", kBmp, "image", "--- File: bmp-inside.png (image format not supported: BMP) ---", {}},
      {"scan.tif", kTiff, "image", "--- File: scan.tif (image format not supported: TIFF) ---", {}},
      {"phone.heic", kHeic, "image", "--- File: phone.heic (image format not supported: HEIC) ---", {}},
      {"noise.jpg", "not an image", "image",
       "--- File: noise.jpg (image format not supported: unrecognised image data) ---", {}},
      {"empty.png", "", "image", "--- File: empty.png (image format not supported: unrecognised image data) ---", {}},
      {"doc.pdf", kPdf, "pdf", {}, block("document", "application/pdf", kPdf)},
      {"sheet.xlsx", "PK\x03\x04", "binary", "--- File: sheet.xlsx ---\n[Binary file - cannot display content]", {}},
      {"untyped.bin", "\x01\x02", std::nullopt, "--- File: untyped.bin ---\n[Binary file - cannot display content]", {}},
      {"Image.png", kPng, "Image", "--- File: Image.png ---\n[Binary file - cannot display content]", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The counter gives each case a row id of its own, since all the rows stay in one table while
    // the loop runs.
    std::string id = "id" + std::to_string(n++);
    insert_row(id, file(c.file, c.content).string(), c.file, c.file_type);
    AttachmentSet set = load({id});
    EXPECT_EQ(set.attached_names, std::vector<std::string>{c.file});
    // A case without a part expects an empty list, not a list holding an empty string. The blocks
    // on the next line are handled in the same way.
    EXPECT_EQ(set.text_parts, c.part ? std::vector<std::string>{*c.part} : std::vector<std::string>{});
    EXPECT_EQ(set.content_blocks, c.blk ? std::vector<nlohmann::json>{*c.blk} : std::vector<nlohmann::json>{});
  }
}

// What a message takes along follows the rule that a preview follows: a file outside the page's
// file access (not in an allowed folder, not picked or dropped) is not read, whatever its kind, and
// neither is what a link inside leads to outside; the files the program offers itself are.
TEST_F(AttachmentFiles, OnlyFilesThePageMayReadAreSent) {
  fs::path inside = dir_ / "allowed", outside = app_.home.root() / "elsewhere";
  // Writing this file also creates the allowed folder, which has to exist before the link is
  // placed in it further down.
  insert_row("in", file("allowed/notes.txt", "visible").string(), "notes.txt", "text");
  // The outside files exist and hold valid content for their types, so a refusal below can come
  // from the access rule alone and not from a missing or broken file.
  write_file(outside / "secret.txt", "the secret");
  write_file(outside / "secret.csv", "the,secret");
  write_file(outside / "secret.png", kPng);
  write_file(outside / "secret.pdf", kPdf);
  write_file(outside / "offered.md", "# Help");
  insert_row("out-text", (outside / "secret.txt").string(), "secret.txt", "text");
  insert_row("out-data", (outside / "secret.csv").string(), "secret.csv", "data");
  insert_row("out-image", (outside / "secret.png").string(), "secret.png", "image");
  insert_row("out-pdf", (outside / "secret.pdf").string(), "secret.pdf", "pdf");
  // The link's own path lies in the allowed folder and its target does not, so a check that
  // compared just the path as written would let it through.
  fs::create_symlink(outside / "secret.txt", inside / "link.txt");
  insert_row("link", (inside / "link.txt").string(), "link.txt", "text");
  insert_row("offered", (outside / "offered.md").string(), "offered.md", "text");
  // Makes this one file readable although its folder is not allowed. The offer is made before the
  // rule below is set and has to hold under it.
  files::offer_program_file(outside / "offered.md");

  // From here to the end of the test the allowed folder is the one place open to the page. The
  // rows above could be written freely because nothing had been loaded yet.
  quillora::testing::ScopedPageReadRule rule({inside});
  // The reason is taken from the program's own constant, so the cases pin down the wording around
  // it, which differs by kind: "could not be read" for text and data, "image could not be read"
  // and "PDF could not be read" for the others.
  const std::string why(files::outside_page_access_text);
  struct Case {
    const char* id;
    std::string part;
  } cases[] = {
      {"in", "--- File: notes.txt ---\nvisible"},
      {"out-text", "--- File: secret.txt (could not be read: " + why + ") ---"},
      {"out-data", "--- File: secret.csv (could not be read: " + why + ") ---"},
      {"out-image", "--- File: secret.png (image could not be read: " + why + ") ---"},
      {"out-pdf", "--- File: secret.pdf (PDF could not be read: " + why + ") ---"},
      {"link", "--- File: link.txt (could not be read: " + why + ") ---"},
      {"offered", "--- File: offered.md ---\n# Help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AttachmentSet set = load({c.id});
    EXPECT_EQ(set.text_parts, std::vector<std::string>{c.part});
    // A refused image or PDF becomes a text note, so the model still learns that something was
    // attached, and no block is sent.
    EXPECT_TRUE(set.content_blocks.empty());
  }
}

TEST_F(AttachmentFiles, BlocksCarryTheWholeFileInPaddedStandardBase64) {
  // Every byte value, so the alphabet's "+" and "/" and the "=" padding all appear.
  std::string bytes = kJpeg;
  // The 4 bytes of kJpeg and these 256 make 260. That is 86 groups of three with two bytes left
  // over, so the encoded text ends in a single "=". The JPEG start in front is what gets the file
  // classified as an image.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  insert_row("big", file("all.jpg", bytes).string(), "all.jpg", "image");
  AttachmentSet set = load({"big"});
  ASSERT_EQ(set.content_blocks.size(), 1u);
  std::string data = set.content_blocks[0]["source"]["data"].get<std::string>();
  EXPECT_EQ(data.size() % 4, 0u);
  EXPECT_TRUE(data.ends_with("="));
  EXPECT_NE(data.find('+'), std::string::npos);
  EXPECT_NE(data.find('/'), std::string::npos);
  // Some base64 encoders wrap long lines. The data here has to be one unbroken string.
  EXPECT_EQ(data.find('\n'), std::string::npos);
  auto decoded = vault::base64_decode(data);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, bytes);
  // Compares the serialised text, so key order counts as well: this JSON type sorts its keys,
  // which puts "data" before "media_type" and "source" before "type".
  EXPECT_EQ(set.content_blocks[0].dump(),
            R"({"source":{"data":")" + data + R"(","media_type":"image/jpeg","type":"base64"},"type":"image"})");
}

TEST_F(AttachmentFiles, RowsThatAreMissingUnavailableOrNotFiles) {
  // The file is really there, yet the flag 0 wins: the note says it is no longer available, and
  // the content is not sent.
  insert_row("unavailable", file("here.txt", "still here").string(), "here.txt", "text", "file_path", "0");
  insert_row("gone", (dir_ / "gone.txt").string(), "gone.txt", "text");
  // An empty path is reported as a file that was not found, the same as a path that leads nowhere.
  insert_row("empty-path", "", "nameless", "text");
  // A resource_type other than "file_path" adds the name but no content, even though this file
  // exists and could be read.
  insert_row("kb", file("knowledge.md", "kb").string(), "knowledge.md", "text", "file");
  // The text 'yes' does not fit the flag, so the row cannot be read. It is then skipped like an
  // unknown id, without even its name, and loading as a whole still succeeds.
  insert_row("unreadable", file("odd.txt", "odd").string(), "odd.txt", "text", "file_path", "'yes'");
  // The four types that read a file meet a folder here. Each has to report the system's error in
  // its own wording and not treat the folder as an empty file.
  for (const char* type : {"text", "image", "pdf", "data"}) {
    fs::create_directories(dir_ / (std::string("folder-") + type));
    insert_row(std::string("folder-") + type, (dir_ / (std::string("folder-") + type)).string(),
               std::string("folder-") + type, type);
  }
  // A file of /proc reports size 0 and this one never ends.
  insert_row("pagemap-text", "/proc/self/pagemap", "pagemap", "text");
  // The link gives the endless file an image extension. The check has to look at what the link
  // leads to, or reading would not come to an end.
  fs::create_symlink("/proc/self/pagemap", dir_ / "pagemap.png");
  insert_row("pagemap-image", (dir_ / "pagemap.png").string(), "pagemap", "image");

  struct Case {
    const char* id;
    std::vector<std::string> names;
    std::vector<std::string> parts;
  };
  // Three outcomes are kept apart: a name with a note, a name alone ("kb"), and nothing at all
  // ("no-such-id" and "unreadable").
  const Case cases[] = {
      {"unavailable", {"here.txt"}, {"--- File: here.txt ---\n[File no longer available at original location]"}},
      {"gone", {"gone.txt"}, {"--- File: gone.txt ---\n[File not found]"}},
      {"empty-path", {"nameless"}, {"--- File: nameless ---\n[File not found]"}},
      {"kb", {"knowledge.md"}, {}},
      {"no-such-id", {}, {}},
      {"unreadable", {}, {}},
      {"folder-text", {"folder-text"}, {"--- File: folder-text (could not be read: Is a directory) ---"}},
      {"folder-data", {"folder-data"}, {"--- File: folder-data (could not be read: Is a directory) ---"}},
      {"folder-image", {"folder-image"}, {"--- File: folder-image (image could not be read: Is a directory) ---"}},
      {"folder-pdf", {"folder-pdf"}, {"--- File: folder-pdf (PDF could not be read: Is a directory) ---"}},
      {"pagemap-text", {"pagemap"}, {"--- File: pagemap (could not be read: not a regular file) ---"}},
      {"pagemap-image", {"pagemap"}, {"--- File: pagemap (image could not be read: not a regular file) ---"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AttachmentSet set = load({c.id});
    EXPECT_EQ(set.attached_names, c.names);
    EXPECT_EQ(set.text_parts, c.parts);
    EXPECT_TRUE(set.content_blocks.empty());
  }

  // A row without a path (the table itself always has one) adds its name alone.
  AttachmentSet set;
  // Calls the per-row step directly, with name, resource type, path, file type and availability in
  // that order, because the table cannot supply a row without a path.
  add_attachment({"loose", "file_path", std::nullopt, "text", true}, set);
  EXPECT_EQ(set.attached_names, std::vector<std::string>{"loose"});
  EXPECT_TRUE(set.text_parts.empty());
  EXPECT_TRUE(set.content_blocks.empty());
}

TEST_F(AttachmentFiles, ListsKeepTheOrderOfTheIds) {
  insert_row("i1", file("one.gif", kGif).string(), "one.gif", "image");
  insert_row("t1", file("a.txt", "A").string(), "a.txt", "text");
  insert_row("p1", file("doc.pdf", kPdf).string(), "doc.pdf", "pdf");
  insert_row("t2", file("b.csv", "B").string(), "b.csv", "data");
  insert_row("i2", file("two.png", kPng).string(), "two.png", "image");
  // Text files and block files are mixed on purpose, with an unknown id among them. That id leaves
  // no gap: five names come back for six ids.
  AttachmentSet set = load({"i1", "t1", "missing", "p1", "t2", "i2"});
  EXPECT_EQ(set.attached_names, (std::vector<std::string>{"one.gif", "a.txt", "doc.pdf", "b.csv", "two.png"}));
  // Each list follows the order of the ids, but texts and blocks are separate lists, so that a.txt
  // stood between the GIF and the PDF can be seen from attached_names alone.
  EXPECT_EQ(set.text_parts, (std::vector<std::string>{"--- File: a.txt ---\nA", "--- File: b.csv (CSV data) ---\nB"}));
  EXPECT_EQ(set.content_blocks, (std::vector<nlohmann::json>{block("image", "image/gif", kGif),
                                                             block("document", "application/pdf", kPdf),
                                                             block("image", "image/png", kPng)}));
  EXPECT_TRUE(load({}).attached_names.empty());
}

TEST_F(AttachmentFiles, LogsEachProblemAndSummarisesTheNames) {
  // The lines checked below need this target at debug level. The restore object puts the normal
  // settings back however the test ends, also when an ASSERT returns early.
  log::configure("quillora_tallisen::commands::llm_interaction=debug", "never");
  struct RestoreLog {
    ~RestoreLog() { log::configure_from_environment(); }
  } restore;
  std::vector<std::string> ids;
  // Eleven rows, one more than the summary lists. The file names (n0.txt) differ from the stored
  // names (name0), so the log lines show which of the two they print.
  for (int i = 0; i < 11; ++i) {
    ids.push_back(fmt::format("r{}", i));
    insert_row(ids.back(), file(fmt::format("n{}.txt", i), "x").string(), fmt::format("name{}", i), "text");
  }
  auto path = (dir_ / "n0.txt").string();
  auto blob = file("blob", "b").string();
  insert_row("bin", blob, "blob", std::nullopt, "file");
  // The unknown id goes in second place, after r0. Twelve ids are loaded and eleven names come
  // back, so the lookup goes on after a miss.
  ids.insert(ids.begin() + 1, "nope");

  // Capturing starts after the rows are in place, so the text comes from loading and not from the
  // setup.
  quillora::testing::LogCapture capture;
  AttachmentSet set = load(ids);
  EXPECT_EQ(set.attached_names.size(), 11u);
  std::string text = capture.text();
  for (const std::string& line : {
           std::string("Looking for resource with ID: r0"),
           std::string("⚠️ Resource not found in database: nope - Error: Query returned no rows"),
           fmt::format("Found resource: name=name0, type=file_path, path=Some(\"{}\"), file_type=Some(\"text\")", path),
           fmt::format("Loaded text file: name0 ({})", path),
           std::string("📎 Attached resources (11):"),
           std::string("  └─ name9"),
           std::string("  └─ ... and 1 more"),
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  // name10 is the eleventh name and has to be folded into "... and 1 more".
  EXPECT_EQ(text.find("  └─ name10"), std::string::npos);
  size_t listed = 0;
  for (size_t at = 0; (at = text.find("  └─ ", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 11u);  // ten names and the "more" line

  // Drops the lines of the first load, so that the next checks cannot be met by old output.
  capture.lines.clear();
  load({"bin"});
  text = capture.text();
  EXPECT_NE(text.find("path=Some(\"" + blob + "\"), file_type=None"), std::string::npos) << text;
  EXPECT_NE(text.find("⚠️ Resource type 'file' is not 'file_path', skipping"), std::string::npos) << text;

  capture.lines.clear();
  load({});
  EXPECT_EQ(capture.text().find("Attached resources"), std::string::npos);
}

TEST_F(AttachmentFiles, AnUnopenableDatabaseStopsLoading) {
  insert_row("t", file("a.txt", "A").string(), "a.txt", "text");
  fs::path db = app_.home.db_path();
  // The -wal and -shm files that SQLite keeps beside the database go too. Removing one that does
  // not exist is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  fs::create_directories(db);  // a folder where the database file belongs
  auto set = load_attachments(*app_.app, {"t"});
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  // With no ids there is nothing to look up, so the broken database does not matter.
  EXPECT_TRUE(load_attachments(*app_.app, {}).has_value());
}

TEST(AttachmentImages, SignatureDecidesOverTheExtension) {
  struct Case {
    std::string bytes;
    const char* path;
    ImageContent::Kind kind;
    // For a raster image this is the media type to send, for SVG it is empty, and for an
    // unsupported file it is the text that ends up in the note to the model.
    const char* detail;
  };
  using K = ImageContent::Kind;
  // "RIFF" alone is not enough: with "WAVE" in the place of "WEBP" the file is refused, even when
  // named x.webp. An <svg> tag is found behind a byte order mark and spaces or behind a comment.
  // The extension helps in one case: "plain text" named x.SVG counts as SVG, whatever the letter
  // case. A signature cut short, such as "\x89PN", is not recognised.
  const Case cases[] = {
      {kPng, "x.jpg", K::Raster, "image/png"},
      {"GIF87a", "x.png", K::Raster, "image/gif"},
      {kWebp, "x", K::Raster, "image/webp"},
      {std::string("RIFF\0\0\0\0WAVE", 12), "x.webp", K::Unsupported, "unrecognised image data"},
      {kJpeg, "x.gif", K::Raster, "image/jpeg"},
      {"\xEF\xBB\xBF  <svg/>", "x.png", K::Svg, ""},
      {"<!-- c -->\n<svg/>", "x", K::Svg, ""},
      {"plain text", "x.SVG", K::Svg, ""},
      {"<html><body/></html>", "x.png", K::Unsupported, "unrecognised image data"},
      {std::string("MM\0*", 4), "x.png", K::Unsupported, "TIFF"},
      {std::string("\0\0\1\0\1\0", 6), "favicon.ico", K::Unsupported, "ICO"},
      {std::string("\0\0\0\x1C" "ftypavif", 12), "x.avif", K::Unsupported, "AVIF"},
      {"\x89PN", "x.png", K::Unsupported, "unrecognised image data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.detail);
    ImageContent got = classify_image(c.bytes, c.path);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.detail, c.detail);
  }
}

// How the new user turn with an image and a PDF reaches each provider: Anthropic takes the blocks
// as they are; Gemini and OpenAI send the turn's text alone.
TEST_F(AttachmentFiles, EachProviderRequestCarriesTheUserTurn) {
  insert_row("img", file("p.png", kPng).string(), "p.png", "image");
  insert_row("pdf", file("d.pdf", kPdf).string(), "d.pdf", "pdf");
  AttachmentSet set = load({"img", "pdf"});
  ASSERT_EQ(set.content_blocks.size(), 2u);
  // The user's text is the first block and the attachments follow it, which is why the image is at
  // index 1 and the PDF at index 2 in the checks below.
  nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", "what is this?"}}});
  for (const auto& b : set.content_blocks) content.push_back(b);
  std::vector<Json> messages{Json{{"role", "user"}, {"content", content}}};

  const llm::LLMRequest request{.messages = messages};
  llm::ClaudeProvider claude("k");
  Json anthropic = claude.build_body(request, {});
  // Comparing the serialised messages proves that nothing was added, dropped or reordered on the
  // way. The two checks after it name the blocks, so a failure is easier to read.
  EXPECT_EQ(llm::body_text(anthropic["messages"]), llm::body_text(Json(messages)));
  EXPECT_EQ(anthropic["messages"][0]["content"][1]["source"]["media_type"], "image/png");
  EXPECT_EQ(anthropic["messages"][0]["content"][2]["type"], "document");

  llm::GeminiProvider gemini("k");
  Json g = gemini.build_body(request);
  // The role changes to "USER" and the one text block becomes the one part. The image and the PDF
  // leave no empty part behind.
  EXPECT_EQ(llm::body_text(g["contents"]), R"([{"parts":[{"text":"what is this?"}],"role":"USER"}])");

  llm::OpenAIProvider openai("k");
  Json o = openai.build_body(request, {});
  // The list of blocks is reduced to a plain string, the same form that a message without
  // attachments has.
  EXPECT_EQ(llm::body_text(o["messages"]), R"([{"content":"what is this?","role":"user"}])");
}
