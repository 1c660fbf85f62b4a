/*
 * Checks how Markdown style files are parsed, listed and fetched by name. The first test hands
 * texts straight to parse_output_style; the others go through the list_output_styles and
 * get_output_style commands, which look for an output-styles folder under the current directory.
 * The fixture therefore moves the process into a work folder before each test and back afterwards,
 * and the last test moves it on to the source tree. Listing skips a file whose header lacks a
 * name, while fetching that file by name returns the parse error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "output_styles/output_styles.hpp"
#include "support/scoped_cwd.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using quillora::testing::ScopedCwd;
using quillora::testing::TestApp;
using quillora::testing::write_file;
namespace fs = std::filesystem;

TEST(OutputStyles, ParseStyleFiles) {
  struct Case {
    const char* what;
    std::string text;
    Result<std::vector<std::string>> expected;  // name, description, content
  };
  const auto missing_name = fail(std::string("Output style file missing 'name' field"));
  const auto no_header = fail(std::string("Invalid output style file format: missing frontmatter"));
  // The header ends at the next "---" wherever it stands, even inside a line: "description: a---b"
  // leaves "a" as the description, and the content starts at "b" and keeps the later mark. Blanks
  // before a key are forgiven on the first header line but not on later ones.
  const Case cases[] = {
      {"plain", "---\nname: Concise\ndescription: Short\n---\n\n  Be brief.  \n",
       std::vector<std::string>{"Concise", "Short", "Be brief."}},
      {"preamble, CRLF, quotes, later line wins", "intro\r\n---\r\nname: \"A\"\r\nname: B \r\nother: x\r\n---\r\nBody\r\n",
       std::vector<std::string>{"B", "", "Body"}},
      {"no name", "---\ndescription: d\n---\nBody", missing_name},
      {"indented name after the first line", "---\ndescription: d\n  name: X\n---\nBody", missing_name},
      {"indented first line loses its blanks", "---\n   name: X\n---\nBody", std::vector<std::string>{"X", "", "Body"}},
      {"empty name accepted", "---\nname:\n---\n", std::vector<std::string>{"", "", ""}},
      {"one mark", "---\nname: X\n", no_header},
      {"none", "name: X", no_header},
      {"a mark inside the description cuts the header", "---\nname: N\ndescription: a---b\nrest: r\n---\nBody",
       std::vector<std::string>{"N", "a", "b\nrest: r\n---\nBody"}},
      {"a rule in the body stays", "---\nname: N\n---\nOne\n\n---\n\nTwo", std::vector<std::string>{"N", "", "One\n\n---\n\nTwo"}},
      {"upper-case key ignored", "---\nName: X\n---\n", missing_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = output_styles::parse_output_style(c.text, "f.md");
    // A row that expects an error ends here, because a failed result has no fields to compare.
    if (!c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected.error());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, (*c.expected)[0]);
    EXPECT_EQ(r->description, (*c.expected)[1]);
    EXPECT_EQ(r->content, (*c.expected)[2]);
    // The file name comes from the second argument, not from the text.
    EXPECT_EQ(r->filename, "f.md");
  }
}

namespace {
class OutputStylesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before the process can move into it. output-styles itself is not
    // made, so a test can start from the missing-folder case.
    fs::create_directories(t.home.root() / "work");
    cwd.emplace(t.home.root() / "work");
  }
  void TearDown() override { cwd.reset(); }
  fs::path styles() const { return t.home.root() / "work/output-styles"; }
  TestApp t;
  // Optional, so that the move can wait until SetUp has made the folder and a test can replace it.
  std::optional<ScopedCwd> cwd;
};
}  // namespace

TEST_F(OutputStylesFolder, ListsParsableMarkdownFiles) {
  // No folder at all: an empty list, and loading finds nothing.
  EXPECT_EQ(*t.call("list_output_styles"), Json::array());
  auto none = t.call("get_output_style", {{"filename", "a.md"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Output style file not found: a.md");

  fs::create_directories(styles());
  EXPECT_EQ(*t.call("list_output_styles"), Json::array());

  // Two of these six files are listed. The others drop out for a missing name, an upper-case
  // extension, another extension, and a name that is just ".md", which std::filesystem treats as
  // having no extension.
  write_file(styles() / "a.md", "---\nname: Alpha\ndescription: First\n---\nAlpha body");
  write_file(styles() / "b.md", "---\nname: Beta\n---\nBeta body");
  write_file(styles() / "broken.md", "---\ndescription: no name\n---\n");
  write_file(styles() / "Upper.MD", "---\nname: Upper\n---\nUpper body");
  write_file(styles() / "notes.txt", "---\nname: Text\n---\n");
  write_file(styles() / ".md", "---\nname: Hidden\n---\n");
  auto list = t.call("list_output_styles");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> rows;
  for (const auto& s : *list) rows.push_back(dump_json(s));
  // Sorting keeps the test independent of directory order. The dumped text also pins the key order
  // and shows that rows carry no content.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"name":"Alpha","description":"First","filename":"a.md"})",
                                            R"({"name":"Beta","description":"","filename":"b.md"})"}));

  // Fetching by name does not apply the listing's extension filter.
  auto upper = t.call("get_output_style", {{"filename", "Upper.MD"}});
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(dump_json(*upper), R"({"name":"Upper","description":"","content":"Upper body","filename":"Upper.MD"})");
  auto broken = t.call("get_output_style", {{"filename", "broken.md"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Output style file missing 'name' field");

  // A sub-folder named like a style makes the whole listing fail.
  fs::create_directories(styles() / "x.md");
  auto failed = t.call("list_output_styles");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to read file \"" + (styles() / "x.md").string() + "\": Is a directory");
  auto folder = t.call("get_output_style", {{"filename", "x.md"}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read output style file: Is a directory");
}

TEST_F(OutputStylesFolder, RefusesNamesOutsideTheFolder) {
  // A real, parsable file one level up, so the refusal of "../secret.md" cannot be mistaken for a
  // missing file.
  write_file(t.home.root() / "work/secret.md", "---\nname: Secret\n---\n");
  write_file(styles() / "ok.md", "---\nname: Ok\n---\n");
  // The last name needs its explicit length of 8: built from the bare literal it would stop at the
  // NUL and become the valid "ok.md". "a..b.md" shows that two dots are refused even inside a
  // name.
  const std::string names[] = {"../secret.md", "a/b.md", "a\\b.md", "a..b.md", "C:x.md", "..", "", std::string("ok.md\0.x", 8)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = t.call("get_output_style", {{"filename", name}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid filename");
  }
  // A lone E9 byte before a line break is not valid UTF-8.
  write_file(styles() / "latin1.md", "---\nname: caf\xE9\n---\n");
  auto bad = t.call("get_output_style", {{"filename", "latin1.md"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to read output style file: stream did not contain valid UTF-8");
  EXPECT_TRUE(t.call("get_output_style", {{"filename", "ok.md"}}));
}

TEST_F(OutputStylesFolder, ShippedStylesAreAllListed) {
  cwd.reset();
  cwd.emplace(QT_SOURCE_DIR);
  auto list = t.call("list_output_styles");
  ASSERT_TRUE(list) << list.error();
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(QT_SOURCE_DIR) / "output-styles"))
    if (e.path().extension() == ".md") ++files;
  EXPECT_GE(files, 3u);
  // Equal counts prove that each shipped file parses, since the listing would drop a nameless one
  // without an error.
  EXPECT_EQ(list->size(), files);
  for (const auto& s : *list) {
    auto style = t.call("get_output_style", {{"filename", s["filename"]}});
    ASSERT_TRUE(style) << style.error();
    // The parser accepts empty fields, so shipped styles need this stricter check.
    EXPECT_FALSE((*style)["name"].get<std::string>().empty());
    EXPECT_FALSE((*style)["description"].get<std::string>().empty());
    EXPECT_FALSE((*style)["content"].get<std::string>().empty());
  }
}
