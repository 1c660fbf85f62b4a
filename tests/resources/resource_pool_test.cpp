/*
 * Checks the pool of attached files kept in the resources table: adding, listing, re-checking,
 * linking to conversations and removing. Tests drive the app's commands through TestApp, and use a
 * database connection of their own to plant rows with chosen times or to count what the commands
 * stored. A file's identity is the hash of its canonical path, so repeated attaches meet in one
 * row. Times are stored as texts in several forms, and the listing and sweep tests are built so
 * that comparing them as texts would give a wrong answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <regex>
#include <thread>

#include "db/database.hpp"
#include "resources/resource_pool.hpp"
#include "runtime/ids.hpp"
#include "support/mock_server.hpp"
#include "support/scoped_cwd.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using quillora::testing::ScopedCwd;
using quillora::testing::TestApp;
using quillora::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Counts through a connection of its own, so it sees what the commands committed rather than what
// they returned. The condition is pasted into the SQL as it is; the default "1" is true for each
// row.
int64_t count_rows(const std::string& where = "1") {
  auto c = db::open_app_database();
  auto st = c->prepare("SELECT COUNT(*) FROM resources WHERE " + where);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(st->step().value_or(false));
  return st->column_int(0);
}

// A resources row with chosen times, written straight to the table.
void insert_row(const std::string& id, const std::string& path, std::optional<std::string> last_accessed,
                const std::string& created_at, int64_t access_count = 1, bool available = true,
                const std::string& type = "file_path") {
  auto c = db::open_app_database();
  // Parameter 8 is used twice, so updated_at starts equal to created_at. last_verified is left out
  // and starts as NULL, which the sweep test relies on to tell untouched rows. A last_accessed of
  // nullopt is stored as NULL.
  auto r = c->execute(
      "INSERT INTO resources (id, path, name, resource_type, last_accessed, access_count, is_available, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
      id, path, fs::path(path).filename().string(), type, last_accessed, access_count, available, created_at);
  // A failed ASSERT returns from this helper but not from the calling test, which would go on
  // without the row.
  ASSERT_TRUE(r) << r.error();
}

// Keeps the order of the reply, so a caller can check the order or sort the ids when it does not
// matter.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["id"].get<std::string>());
  return out;
}

// An RFC 3339 text of an instant written with a chosen UTC offset (in minutes).
std::string text_with_offset(std::chrono::system_clock::time_point t, int offset_minutes) {
  // Shifting the instant by the offset and formatting it as UTC gives the clock reading at that
  // offset. For 10:00 UTC and 840 minutes the text reads midnight of the next day with "+14:00".
  std::time_t secs = std::chrono::system_clock::to_time_t(t) + offset_minutes * 60;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The sign is written separately, so the parts must be positive: -90 minutes gives "-01:30",
  // whereas dividing -90 directly would put a minus sign in both parts.
  int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}{}{:02}:{:02}", buf, offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

// Analytics events of these tests go to a closed loopback port, never to the built-in address.
class ResourcePool : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:9", 1); }
  void TearDown() override { unsetenv("QUILLORA_ANALYTICS_URL"); }
};

// The fraction is optional but must have 3, 6 or 9 digits, and a numeric offset is required. A
// plain "2025-01-01 00:00:00" does not match, nor does a text ending in "Z".
const std::regex kLocalTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");

}  // namespace

// Attaches one file by a relative path, an absolute path and a link, and expects a single row
// whose access count rises while the facts from the first attach stay.
TEST_F(ResourcePool, OneFileByAnySpellingIsOneResource) {
  TestApp t;
  fs::path dir = t.home.root() / "docs";
  write_file(dir / "notes.md", "first version");
  fs::create_symlink(dir / "notes.md", t.home.root() / "link.md");
  ScopedCwd cwd(t.home.root());

  auto first = t.call("add_or_get_resource", {{"filePath", "docs/notes.md"}});
  ASSERT_TRUE(first) << first.error();
  // Canonical form also resolves links in the folders above the test's home, so the expected path
  // is computed rather than joined by hand.
  std::string canonical = fs::canonical(dir / "notes.md").string();
  EXPECT_EQ((*first)["id"], ids::sha256_hex(canonical));
  EXPECT_EQ((*first)["path"], canonical);
  EXPECT_EQ((*first)["name"], "notes.md");
  EXPECT_EQ((*first)["resource_type"], "file_path");
  EXPECT_EQ((*first)["file_type"], "text");
  EXPECT_EQ((*first)["mime_type"], "text/plain");
  EXPECT_EQ((*first)["size_bytes"], 13);
  EXPECT_EQ((*first)["checksum"], ids::sha256_hex("first version"));
  EXPECT_EQ((*first)["access_count"], 1);
  EXPECT_EQ((*first)["is_available"], true);
  EXPECT_TRUE((*first)["tags"].is_null());
  EXPECT_TRUE((*first)["description"].is_null());
  EXPECT_TRUE(std::regex_match((*first)["created_at"].get<std::string>(), kLocalTime)) << (*first)["created_at"];
  EXPECT_EQ((*first)["last_accessed"], (*first)["created_at"]);
  // Collected in reply order, so the comparison pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : first->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "resource_type", "file_type", "mime_type",
                                            "size_bytes", "checksum", "last_verified", "last_accessed", "access_count",
                                            "is_available", "tags", "description", "created_at", "updated_at"}));

  // The file grows; attaching it again (absolutely, then through a link) keeps what was recorded.
  write_file(dir / "notes.md", "second, longer version");
  auto second = t.call("add_or_get_resource", {{"filePath", (dir / "notes.md").string()}});
  ASSERT_TRUE(second) << second.error();
  auto third = t.call("add_or_get_resource", {{"filePath", (t.home.root() / "link.md").string()}});
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["id"], (*first)["id"]);
  EXPECT_EQ((*second)["access_count"], 2);
  EXPECT_EQ((*third)["access_count"], 3);
  // The file now holds 22 bytes, but the row keeps the 13 of "first version" and its checksum,
  // because attaching again does not measure the file anew.
  EXPECT_EQ((*third)["size_bytes"], 13);
  EXPECT_EQ((*third)["checksum"], (*first)["checksum"]);
  // The name belongs to the link's target, not to "link.md".
  EXPECT_EQ((*third)["name"], "notes.md");
  EXPECT_EQ(count_rows(), 1);
  auto stored = t.call("get_resource", {{"resourceId", (*first)["id"]}});
  ASSERT_TRUE(stored);
  // Reading a resource is not an access: the count stays at 3.
  EXPECT_EQ((*stored)["access_count"], 3);
  EXPECT_EQ((*stored)["last_accessed"], (*third)["last_accessed"]);
}

TEST_F(ResourcePool, KindsComeFromTheExtensionOrTheContent) {
  struct Case {
    const char* name;
    std::string content;
    Json file_type;
    Json mime;
  };
  const std::string accented = "caf\xC3\xA9 au lait";
  // A known extension decides in any letter case, whatever the content. Otherwise the content
  // decides: plain ASCII or nothing at all is text, other bytes are binary, and the MIME type is
  // null. The same accented bytes are therefore binary in "menu.unknown" but text in "menu.txt".
  const Case cases[] = {
      {"REPORT.PDF", "%PDF-1.4", "pdf", "application/pdf"},
      {"archive.tar.gz", "plain ascii", "text", nullptr},
      {".gitignore", "build/\n", "text", nullptr},
      {"Makefile", "all:\n", "text", nullptr},
      {"menu.unknown", accented, "binary", nullptr},
      {"menu.txt", accented, "text", "text/plain"},
      {"empty.xyz", "", "text", nullptr},
      {"picture.svg", "<svg/>", "image", "image/svg+xml"},
      {"data.json", "{}", "data", "application/json"},
      {"table.tsv", "a\tb", "data", "text/tab-separated-values"},
      {"ci.yml", "a: 1", "text", "text/yaml"},
      {"Cargo.toml", "[x]", "text", "text/toml"},
      {"feed.xml", "<a/>", "text", "application/xml"},
      {"photo.JPEG", "\xFF\xD8", "image", "image/jpeg"},
      {"slides.pptx", "PK", "binary", "application/vnd.ms-powerpoint"},
      {"App.svelte", "<script/>", "text", "text/plain"},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = t.home.root() / "kinds" / c.name;
    write_file(p, c.content);
    auto r = t.call("add_or_get_resource", {{"filePath", p.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["file_type"], c.file_type);
    EXPECT_EQ((*r)["mime_type"], c.mime);
    EXPECT_EQ((*r)["size_bytes"], c.content.size());
  }
}

TEST_F(ResourcePool, OnlyExistingRegularFilesAreAdded) {
  TestApp t;
  fs::path folder = t.home.root() / "folder";
  fs::create_directories(folder);
  fs::path fifo = t.home.root() / "pipe.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The target does not exist, so the link counts as a missing file, and the error names the link
  // as it was given.
  fs::create_symlink(t.home.root() / "gone.txt", t.home.root() / "dangling.txt");
  // The kind check has to follow the link: the link sits in an ordinary folder, but what it leads
  // to must be refused like the /proc path itself.
  fs::create_symlink("/proc/self/pagemap", t.home.root() / "pagemap.txt");
  const std::pair<std::string, std::string> cases[] = {
      {"", "File not found: "},
      {(t.home.root() / "missing.txt").string(), "File not found: " + (t.home.root() / "missing.txt").string()},
      {(t.home.root() / "dangling.txt").string(), "File not found: " + (t.home.root() / "dangling.txt").string()},
      {folder.string(), "Path is not a regular file: " + folder.string()},
      // A FIFO would block a read for ever; it is refused without being opened.
      {fifo.string(), "Path is not a regular file: " + fifo.string()},
      {"/dev/null", "Path is not a regular file: /dev/null"},
      // Files of /proc report a size they do not have; pagemap never ends.
      {"/proc/self/pagemap", "Path is not a regular file: /proc/self/pagemap"},
      {"/proc/self/status", "Path is not a regular file: /proc/self/status"},
      {(t.home.root() / "pagemap.txt").string(), "Path is not a regular file: " + (t.home.root() / "pagemap.txt").string()},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto r = t.call("add_or_get_resource", {{"filePath", path}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  // A refused path leaves no row behind.
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(ResourcePool, FileAttachedIsSentForTheFirstAttachOnly) {
  quillora::testing::MockServer analytics;
  std::mutex m;
  std::vector<Json> events;
  // The handler runs on a server thread while the test polls the same list, so both sides take the
  // mutex.
  analytics.server().Post("/api/v0/events", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(m);
    events.push_back(Json::parse(req.body));
    res.status = 200;
  });
  std::string url = analytics.start();
  // Replaces the closed address set by the fixture, so this test's events reach the mock server.
  // TearDown clears it again.
  setenv("QUILLORA_ANALYTICS_URL", url.c_str(), 1);
  TestApp t;
  write_file(t.home.root() / "a.csv", std::string(1536, 'x'));  // 1.5 KiB rounds to 2
  write_file(t.home.root() / "b.bin", std::string(100, 'y'));   // 0.1 KiB rounds to 0
  ASSERT_TRUE(t.call("add_or_get_resource", {{"filePath", (t.home.root() / "a.csv").string()}}));
  // The second attach of the same file raises its access count but must send nothing, so three
  // calls give two events.
  ASSERT_TRUE(t.call("add_or_get_resource", {{"filePath", (t.home.root() / "a.csv").string()}}));
  ASSERT_TRUE(t.call("add_or_get_resource", {{"filePath", (t.home.root() / "b.bin").string()}}));
  // Polls for up to 500 times 20 ms, about 10 seconds. The inner block releases the mutex before
  // sleeping; holding it would keep the handler from storing the events being waited for.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(m);
      if (events.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong third event
  std::lock_guard l(m);
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> seen;
  for (const auto& e : events) {
    EXPECT_EQ(e["eventName"], "file_attached");
    seen.push_back(dump_json(e["props"]));
  }
  // The two events may arrive in either order, so their properties are sorted before the
  // comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"file_type":"data","file_size_kb":2,"source":"local"})",
                                            R"({"file_type":"text","file_size_kb":0,"source":"local"})"}));
}

TEST_F(ResourcePool, ListingFiltersAndOrdersByInstant) {
  TestApp t;
  // Texts in three forms: ordered as texts they would come out B, A, C; as instants A, C, B.
  insert_row("A", "/x/a", "2025-01-01T12:00:00+00:00", "2024-12-01T00:00:00+00:00", 3);
  // 13:30 at +02:00 is 11:30 UTC, which makes B the oldest available row although its text sorts
  // after A's.
  insert_row("B", "/x/b", "2025-01-01T13:30:00+02:00", "2024-12-01T00:00:00+00:00", 7);
  // With no access time, C is placed by its creation time. That text has no offset and counts as
  // UTC, so C stands at 11:45, between E and B.
  insert_row("C", "/x/c", std::nullopt, "2025-01-01 11:45:00", 0);
  // The latest time and the highest count, yet D is expected in no result: unavailable rows are
  // left out whatever the filter.
  insert_row("D", "/x/d", "2025-02-01T00:00:00+00:00", "2025-02-01T00:00:00+00:00", 9, /*available=*/false);
  // 12:20:00.5 at +00:30 is 11:50:00.5 UTC, just after C and before A.
  insert_row("E", "/x/e", "2025-01-01T12:20:00.5+00:30", "2024-12-01T00:00:00+00:00", 1, true, "url");

  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  // No filter and a null filter mean the same. A limit of 0 gives an empty list, not an unlimited
  // one, and 4294967295, the largest unsigned 32-bit value, is accepted along with an unknown
  // extra field. Popular orders by access count, 7, 3, 1, and omits C, whose count is 0. Type
  // keeps the order by instant.
  const Case cases[] = {
      {Json::object(), {"A", "E", "C", "B"}},
      {{{"filter", nullptr}}, {"A", "E", "C", "B"}},
      {{{"filter", {{"Recent", {{"limit", 2}}}}}}, {"A", "E"}},
      {{{"filter", {{"Recent", {{"limit", 0}}}}}}, {}},
      {{{"filter", {{"Recent", {{"limit", 4294967295u}, {"extra", true}}}}}}, {"A", "E", "C", "B"}},
      {{{"filter", {{"Popular", {{"limit", 10}}}}}}, {"B", "A", "E"}},
      {{{"filter", {{"Popular", {{"limit", 1}}}}}}, {"B"}},
      {{{"filter", {{"Type", {{"resource_type", "file_path"}}}}}}, {"A", "C", "B"}},
      {{{"filter", {{"Type", {{"resource_type", "url"}}}}}}, {"E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.args));
    auto r = t.call("list_resources", c.args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ids_of(*r), c.ids);
  }
}

TEST_F(ResourcePool, BadFiltersAreArgumentErrors) {
  struct Case {
    Json filter;
    const char* message;
  };
  // A filter must be an object with exactly one key, the variant's name, whose value is an object
  // of fields. The rows break one of these rules each: a known name without fields, an unknown
  // name, no key or two keys, a value of the wrong kind, or a field that is missing, mistyped or
  // out of range. 4294967296 is one above the largest accepted limit.
  const Case cases[] = {
      {"Recent", "invalid type: unit variant, expected struct variant"},
      {"Newest", "unknown variant `Newest`, expected one of `Recent`, `Popular`, `Type`"},
      {{{"Newest", {{"limit", 1}}}}, "unknown variant `Newest`, expected one of `Recent`, `Popular`, `Type`"},
      {Json::object(), "invalid value: map, expected map with a single key"},
      {{{"Recent", {{"limit", 1}}}, {"Popular", {{"limit", 1}}}}, "invalid value: map, expected map with a single key"},
      {{{"Recent", 5}}, "invalid type: integer `5`, expected struct variant"},
      {{{"Recent", Json::array({5})}}, "invalid type: sequence, expected struct variant"},
      {{{"Recent", Json::object()}}, "missing field `limit`"},
      {{{"Recent", {{"limit", -1}}}}, "invalid value: integer `-1`, expected u32"},
      {{{"Popular", {{"limit", 4294967296}}}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"Recent", {{"limit", 1.5}}}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"Type", {{"resource_type", 3}}}}, "invalid type: integer `3`, expected a string"},
      {42, "invalid type: integer `42`, expected string or map"},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.filter));
    auto r = t.call("list_resources", {{"filter", c.filter}});
    ASSERT_FALSE(r);
    // The error must name the argument and contain the reason; the wording around them is left
    // open.
    EXPECT_NE(r.error().find("`filter`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

TEST_F(ResourcePool, GetResourceRechecksAvailabilityAndWritesOnlyChanges) {
  TestApp t;
  fs::path p = t.home.root() / "report.txt";
  write_file(p, "numbers");
  auto added = t.call("add_or_get_resource", {{"filePath", p.string()}});
  ASSERT_TRUE(added);
  std::string id = (*added)["id"];

  auto same = t.call("get_resource", {{"resourceId", id}});
  ASSERT_TRUE(same);
  // The whole object is compared, so a changed time stamp or access count would show.
  EXPECT_EQ(*same, *added);  // nothing changed, nothing written

  fs::remove(p);
  {
    auto c = db::open_app_database();
    // A marker that no real time could equal, so the next read proves that it wrote a new time.
    // The block closes this connection before the command runs.
    ASSERT_TRUE(c->execute("UPDATE resources SET last_verified = 'old' WHERE id = ?1", id));
  }
  auto gone = t.call("get_resource", {{"resourceId", id}});
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["is_available"], false);
  EXPECT_TRUE(std::regex_match((*gone)["last_verified"].get<std::string>(), kLocalTime));
  EXPECT_EQ(count_rows("is_available = 0"), 1);
  auto again = t.call("get_resource", {{"resourceId", id}});
  ASSERT_TRUE(again);
  // The file is still gone, so the flag does not change and the second read leaves the time as it
  // was.
  EXPECT_EQ((*again)["last_verified"], (*gone)["last_verified"]);
  EXPECT_EQ(t.call("list_resources")->size(), 0u);  // unavailable rows drop out of listings

  write_file(p, "numbers again");
  // Attaching the same path again revives the existing row instead of adding another, as the count
  // below confirms.
  auto back = t.call("add_or_get_resource", {{"filePath", p.string()}});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["is_available"], true);
  EXPECT_EQ(count_rows("is_available = 1"), 1);

  auto unknown = t.call("get_resource", {{"resourceId", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Resource not found: Query returned no rows");
}

TEST_F(ResourcePool, VerifyTakesRecentRowsByInstantAtMost100) {
  TestApp t;
  EXPECT_EQ(*t.call("verify_resources"), 0);

  // The two dated rows lie two hours either side of the 7-day limit, with offsets far larger than
  // that. Read as plain clock times, "old" would seem 6 days 12 hours old and "recent" 7 days 10
  // hours, so a comparison of texts would pick the wrong one.
  auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  // 7 days 2 hours ago, written at +14:00: older than the cut-off, although its text reads later.
  insert_row("old", "/nowhere/old", text_with_offset(now - hours(7 * 24 + 2), 14 * 60), "2024-01-01 00:00:00");
  // 6 days 22 hours ago, written at -12:00: recent, although its text reads earlier.
  insert_row("recent", "/nowhere/recent", text_with_offset(now - hours(6 * 24 + 22), -12 * 60), "2024-01-01 00:00:00");
  // A row without an access time is swept too, even though it was created long ago.
  insert_row("never", "/nowhere/never", std::nullopt, "2024-01-01 00:00:00");
  // The two rows are "recent" and "never". Both paths are missing, so both become unavailable.
  EXPECT_EQ(*t.call("verify_resources"), 2);
  EXPECT_EQ(count_rows("is_available = 0"), 2);
  EXPECT_EQ(count_rows("id = 'old' AND is_available = 1 AND last_verified IS NULL"), 1);

  // A file that exists is found available again.
  write_file(t.home.root() / "here.txt", "x");
  auto c = db::open_app_database();
  ASSERT_TRUE(c->execute("UPDATE resources SET path = ?1 WHERE id = 'recent'", (t.home.root() / "here.txt").string()));
  // Still 2, although one file is now found: the result counts rows checked, not rows lost. Rows
  // already marked unavailable stay in the sweep, otherwise "recent" could not recover.
  EXPECT_EQ(*t.call("verify_resources"), 2);
  EXPECT_EQ(count_rows("id = 'recent' AND is_available = 1"), 1);

  // One sweep re-checks at most 100 rows.
  ASSERT_TRUE(c->execute("UPDATE resources SET last_verified = NULL"));
  for (int i = 0; i < 120; ++i)
    insert_row(fmt::format("bulk{}", i), fmt::format("/nowhere/{}", i), text_with_offset(now, 0), "2024-01-01 00:00:00");
  // The 120 new rows join "recent" and "never", so 122 qualify and 100 are taken. Clearing
  // last_verified beforehand lets the next check count exactly the rows this sweep touched.
  EXPECT_EQ(*t.call("verify_resources"), 100);
  EXPECT_EQ(count_rows("last_verified IS NOT NULL"), 100);
  // The row beyond the 7-day limit stays untouched even with the other rows added.
  EXPECT_EQ(count_rows("id = 'old' AND last_verified IS NULL"), 1);
}

TEST_F(ResourcePool, ConversationResourcesAreDeduplicated) {
  TestApp t;
  for (const char* id : {"r1", "r2", "r3"}) insert_row(id, std::string("/x/") + id, std::nullopt, "2025-01-01 00:00:00");
  auto c = db::open_app_database();
  ASSERT_TRUE(c->execute("INSERT INTO desks (id, name, category, integrations) VALUES ('d', 'D', 'c', '[]')"));
  ASSERT_TRUE(c->execute("INSERT INTO conversations (user_id, desk_id) VALUES (1, 'd')"));
  // Read straight after its own insert, because the next insert on this connection replaces the
  // value.
  int64_t conv = c->last_insert_rowid();
  ASSERT_TRUE(c->execute("INSERT INTO conversations (user_id, desk_id) VALUES (1, 'd')"));
  int64_t other = c->last_insert_rowid();
  struct Item {
    int64_t conv;
    const char* type;
    std::optional<std::string> ids;
  };
  // r3 exists as a resource but is named only in entries that must not count: a list with a number
  // in it, an assistant message and another conversation. If it appeared in the result, one of
  // those rules would have failed. "removed" has no resource row and is dropped, while r1 and r2
  // are each named more than once and must come back once.
  const Item items[] = {
      {conv, "user", R"(["r1","r2"])"},
      {conv, "user", R"(["r2","removed"])"},
      {conv, "user", R"(["r1","r2"])"},
      {conv, "user", "not json"},
      {conv, "user", R"(["r3", 4])"},  // not a list of texts: skipped whole
      {conv, "user", std::nullopt},
      {conv, "assistant", R"(["r3"])"},
      {other, "user", R"(["r3"])"},
  };
  int n = 0;
  // n serves as both the unique item id and the sequence number, so it has to advance for each
  // row.
  for (const auto& it : items) {
    auto r = c->execute(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, file_resource_ids) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        fmt::format("i{}", n), it.conv, it.type, n, it.ids);
    ASSERT_TRUE(r) << r.error();
    ++n;
  }
  auto list = t.call("get_conversation_resources", {{"conversationId", conv}});
  ASSERT_TRUE(list) << list.error();
  auto ids = ids_of(*list);
  // Sorted because the order of this reply is not part of the check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));

  ASSERT_TRUE(t.call("remove_resource", {{"resourceId", "r2"}}));
  ASSERT_TRUE(t.call("remove_resource", {{"resourceId", "unknown"}}));  // unknown ids succeed too
  // The message items still name r2 after its removal, so the listing must skip ids whose resource
  // is gone.
  EXPECT_EQ(ids_of(*t.call("get_conversation_resources", {{"conversationId", conv}})), std::vector<std::string>{"r1"});
  // An unknown conversation gives an empty list, not an error.
  EXPECT_EQ(t.call("get_conversation_resources", {{"conversationId", 999}})->size(), 0u);
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(ResourcePool, DatabaseFailuresArePrefixed) {
  TestApp t;
  write_file(t.home.root() / "f.txt", "x");
  // A folder where the database file should be: every connection fails.
  fs::remove(t.home.db_path());
  // The file had to be removed first, since a folder cannot be created where a file already
  // stands.
  fs::create_directories(t.home.db_path());
  auto r = t.call("add_or_get_resource", {{"filePath", (t.home.root() / "f.txt").string()}});
  ASSERT_FALSE(r);
  // rfind with position 0 tests whether the error starts with the prefix. What follows is the
  // database layer's own text and is left open.
  EXPECT_EQ(r.error().rfind("Failed to connect to database: ", 0), 0u) << r.error();
  // Both commands run without arguments, so the failed connection is the error they report.
  for (const char* cmd : {"list_resources", "verify_resources"}) {
    auto e = t.call(cmd);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().rfind("Failed to connect to database: ", 0), 0u) << e.error();
  }
}
