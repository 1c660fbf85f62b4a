/*
 * Keeps a database table of attached local files, one row per canonical path, with the SHA-256 of
 * that path as the key. Attaching a file resolves its path, then either counts another use of the
 * existing row or reads the file's kind and checksum and inserts a new one. Loading a single row
 * and the batch verification compare the stored availability with the disk, while the lists rely
 * on the stored flag. The database operations open their own connection and share nothing in
 * memory; rows are read through one common column list and one row reader.
 */
#include "resources/resource_pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "db/typed_columns.hpp"
#include "serde/serde.hpp"
#include "files/file_io.hpp"
#include "logging/log.hpp"
#include "runtime/ids.hpp"
#include "runtime/time_text.hpp"

namespace fs = std::filesystem;

namespace quillora::resources {

namespace {
constexpr const char* kTarget = "quillora_tallisen::commands::resources";
// Upper bound, in bytes, of the single read that judges a file by its content.
constexpr int kSniffBytes = 8192;
constexpr int kVerifyBatch = 100;
// Seven days: 7 * 86,400 seconds.
constexpr auto kRecentWindow = std::chrono::seconds(604'800);


std::string now_text() { return timetext::rfc3339_local(); }

Result<db::Connection> connect() {
  auto c = db::open_app_database();
  if (!c) return fail("Failed to connect to database: " + c.error());
  return c;
}

// An error during the check, such as a folder that may not be searched, counts as absent instead
// of being reported.
bool exists_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// Sort key of "most recently used": the instant of the last attach, else of the creation. Rows
// carry time texts of different forms and offsets, so the instants are compared, not the texts.
constexpr const char* kRecentOrder =
    "ORDER BY COALESCE(julianday(last_accessed), julianday(created_at)) DESC";
}  // namespace

// The order is a contract: read_resource_row reads these 16 columns by position, 0 to 15, and the
// INSERT in add_or_get_resource binds its values in the same order. A new or moved column must be
// changed in all three places.
const char* const resource_columns =
    "id, path, name, resource_type, file_type, mime_type, size_bytes, checksum, last_verified, last_accessed, "
    "access_count, is_available, tags, description, created_at, updated_at";

// Absent optional values are written as null, so the object has the same keys for every row.
Json Resource::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["path"] = path;
  j["name"] = name;
  j["resource_type"] = resource_type;
  j["file_type"] = or_null(file_type);
  j["mime_type"] = or_null(mime_type);
  // The test is for presence, not for zero: an empty file gives 0, an unknown size gives null.
  j["size_bytes"] = size_bytes ? Json(*size_bytes) : Json(nullptr);
  j["checksum"] = or_null(checksum);
  j["last_verified"] = or_null(last_verified);
  j["last_accessed"] = or_null(last_accessed);
  j["access_count"] = access_count;
  j["is_available"] = is_available;
  j["tags"] = or_null(tags);
  j["description"] = or_null(description);
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  return j;
}

Json to_json(const std::vector<Resource>& list) {
  Json a = Json::array();
  for (const auto& r : list) a.push_back(r.to_json());
  return a;
}

// Accepts an object with exactly one key, the variant name, whose value holds the fields:
// {"Recent":{"limit":5}} becomes a RecentFilter of 5. The shape is checked from the outside in, so
// the error names the outermost problem.
Result<ResourceFilter> filter_from_json(const Json& v) {
  constexpr const char* kExpected = "expected one of `Recent`, `Popular`, `Type`";
  auto known = [](const std::string& s) { return s == "Recent" || s == "Popular" || s == "Type"; };
  if (v.is_string()) {
    auto s = v.get<std::string>();
    // Every variant carries fields, so a bare name is not enough.
    if (known(s)) return fail(std::string("invalid type: unit variant, expected struct variant"));
    return fail(fmt::format("unknown variant `{}`, {}", s, kExpected));
  }
  if (!v.is_object()) return fail(serde::invalid_type(v, "string or map"));
  if (v.size() != 1) return fail(std::string("invalid value: map, expected map with a single key"));
  // Taking the first entry is valid only because the size was just checked to be 1.
  const std::string& name = v.begin().key();
  const Json& body = v.begin().value();
  if (!known(name)) return fail(fmt::format("unknown variant `{}`, {}", name, kExpected));
  if (!body.is_object()) return fail(serde::invalid_type(body, "struct variant"));
  if (name == "Type") {
    QT_TRY(auto t, serde::required_field<std::string>(body, "resource_type", serde::as_string));
    return ResourceFilter(TypeFilter{std::move(t)});
  }
  // Type has already returned, so both variants that remain need a limit.
  QT_TRY(uint32_t limit, serde::required_field<uint32_t>(body, "limit", serde::as_u32));
  if (name == "Recent") return ResourceFilter(RecentFilter{limit});
  return ResourceFilter(PopularFilter{limit});
}

// Writes the filter for the log line, for example Some(Recent { limit: 5 }); the doubled braces in
// the format strings produce single ones. The resource type goes through the JSON writer, which
// quotes and escapes it.
std::string debug_text(const std::optional<ResourceFilter>& f) {
  if (!f) return "None";
  if (auto* r = std::get_if<RecentFilter>(&*f)) return fmt::format("Some(Recent {{ limit: {} }})", r->limit);
  if (auto* p = std::get_if<PopularFilter>(&*f)) return fmt::format("Some(Popular {{ limit: {} }})", p->limit);
  return fmt::format("Some(Type {{ resource_type: {} }})", dump_json(Json(std::get<TypeFilter>(*f).resource_type)));
}

// Expects the extension in lower case and without its dot, as read_file_metadata passes it. An
// unknown extension gives no value, which sends the caller on to the content check.
std::optional<FileKind> kind_for_extension(std::string_view ext) {
  // Built once, at the first call. The keys are views of string literals, which live as long as
  // the program; a key made from a temporary string would dangle.
  static const std::unordered_map<std::string_view, std::pair<const char*, const char*>> table = [] {
    std::unordered_map<std::string_view, std::pair<const char*, const char*>> t;
    for (const char* e : {"txt", "md", "markdown", "c", "h", "r", "rs", "js", "ts", "jsx", "tsx", "py", "go", "cs",
                          "rb", "kt", "sh", "cpp", "hpp", "php", "sql", "css", "htm", "vue", "java", "bash", "scss",
                          "sass", "less", "html", "swift", "scala", "svelte"})
      t[e] = {"text", "text/plain"};
    t["xml"] = {"text", "application/xml"};
    t["yml"] = t["yaml"] = {"text", "text/yaml"};
    t["toml"] = {"text", "text/toml"};
    t["json"] = {"data", "application/json"};
    t["csv"] = {"data", "text/csv"};
    t["tsv"] = {"data", "text/tab-separated-values"};
    t["pdf"] = {"pdf", "application/pdf"};
    t["png"] = {"image", "image/png"};
    t["jpg"] = t["jpeg"] = {"image", "image/jpeg"};
    t["gif"] = {"image", "image/gif"};
    t["webp"] = {"image", "image/webp"};
    t["svg"] = {"image", "image/svg+xml"};
    t["doc"] = t["docx"] = {"binary", "application/msword"};
    t["xls"] = t["xlsx"] = {"binary", "application/vnd.ms-excel"};
    t["ppt"] = t["pptx"] = {"binary", "application/vnd.ms-powerpoint"};
    return t;
  }();
  auto it = table.find(ext);
  if (it == table.end()) return std::nullopt;
  return FileKind{it->second.first, std::string(it->second.second)};
}

// One byte of 0x80 or above makes the content binary; an empty file therefore counts as text. No
// MIME type is derived from content.
FileKind kind_for_content(std::string_view bytes) {
  // The cast matters where char is signed: there such a byte would be negative and never reach
  // 0x80.
  bool high = std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return FileKind{high ? "binary" : "text", std::nullopt};
}

// A known extension settles the kind without opening the file; otherwise the start of the content
// decides. The size comes from stat in both cases, which follows symbolic links.
Result<FileMetadata> read_file_metadata(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return fail("Failed to read file metadata: " + files::error_text(errno));
  FileMetadata m;
  m.size = static_cast<uint64_t>(st.st_size);
  std::string name = files::file_name(p.native());
  auto ext = files::extension(name);
  if (ext && is_valid_utf8(*ext)) {
    std::string lower = *ext;
    // std::tolower is defined only for unsigned char values and EOF, hence the parameter type.
    // "PNG" becomes "png" and finds its entry.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (auto kind = kind_for_extension(lower)) {
      m.file_type = kind->file_type;
      m.mime_type = kind->mime_type;
      return m;
    }
  }
  // Reached with no extension, one that is not valid UTF-8, or one the table does not know.
  auto fd = files::open_regular(p);
  if (!fd) return fail("Failed to open file: " + fd.error());
  auto head = files::read_once(*fd, kSniffBytes);
  if (!head) return fail("Failed to read file: " + head.error());
  auto kind = kind_for_content(*head);
  m.file_type = kind.file_type;
  m.mime_type = kind.mime_type;
  return m;
}

// Different spellings of a path, and symbolic links to it, resolve to one canonical path and so to
// one id. If resolving fails, for example because the file is gone, the path is hashed as given.
std::string compute_resource_id(const fs::path& p) {
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  return ids::sha256_hex(lossy_utf8((ec ? p : canon).native()));
}

Result<std::string> compute_file_checksum(const fs::path& p) {
  QT_TRY(auto d, files::sha256_file(p));
  return d.sha256_hex;
}

// Works on the current row of a statement that selected resource_columns; any other column order
// would fill the wrong fields.
Result<Resource> read_resource_row(const db::Statement& st) {
  Resource r;
  r.id = st.column_text(0);
  r.path = st.column_text(1);
  r.name = st.column_text(2);
  r.resource_type = st.column_text(3);
  r.file_type = st.column_optional_text(4);
  r.mime_type = st.column_optional_text(5);
  r.size_bytes = st.column_optional_int(6);
  r.checksum = st.column_optional_text(7);
  r.last_verified = st.column_optional_text(8);
  r.last_accessed = st.column_optional_text(9);
  // The one column whose conversion can fail here, and with it the whole row.
  QT_TRY(r.access_count, db::i32_column(st, 10, "access_count"));
  r.is_available = st.column_int(11) != 0;
  r.tags = st.column_optional_text(12);
  r.description = st.column_optional_text(13);
  r.created_at = st.column_text(14);
  r.updated_at = st.column_text(15);
  return r;
}

// A missing row is reported as an error, not as an empty result, so callers that accept a missing
// row have to tell the two apart.
Result<Resource> get_resource_by_id(db::Connection& c, const std::string& id) {
  QT_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM resources WHERE id = ?1", resource_columns)));
  st.bind(1, id);
  QT_TRY(bool row, st.step());
  if (!row) return fail(std::string("Query returned no rows"));
  return read_resource_row(st);
}

namespace {
// Counts one more attach of the row with this id and answers the row as the same statement left
// it; none when no row has the id.
Result<std::optional<Resource>> reuse_resource(db::Connection& conn, const std::string& id) {
  // One time for all three columns, so they agree exactly within the row.
  std::string now = now_text();
  auto st = conn.prepare(fmt::format(
      "UPDATE resources SET last_accessed = ?1, access_count = access_count + 1, last_verified = ?2, "
      "is_available = 1, updated_at = ?3 WHERE id = ?4 RETURNING {}",
      resource_columns));
  if (!st) return fail("Failed to update resource: " + st.error());
  st->bind_all(now, now, now, id);
  auto row = st->step();
  if (!row) return fail("Failed to update resource: " + row.error());
  // No returned row means that the UPDATE matched nothing, so the id is not in the table.
  if (!*row) return std::optional<Resource>{};
  QT_TRY(Resource r, read_resource_row(*st));
  // The row was copied out first because column values belong to the current row; the statement is
  // then run on so that the write is completed.
  if (auto done = st->execute(); !done) return fail("Failed to update resource: " + done.error());
  LOG_DEBUG(kTarget, "Reusing existing resource: {} (accessed {} times)", r.name, r.access_count);
  return std::optional<Resource>(std::move(r));
}
}  // namespace

// The flag in the result is true for a newly inserted row and false for a reused one. A reused row
// keeps its stored size, kind and checksum; only its use count, times and availability change.
Result<Attached> add_or_get_resource(const std::string& file_path) {
  LOG_DEBUG(kTarget, "Processing resource: {}", file_path);
  const fs::path given(file_path);
  std::error_code ec;
  if (file_path.empty() || !fs::exists(given, ec)) return fail("File not found: " + file_path);
  // Resolving comes before the lookup, since the id depends on the canonical path.
  fs::path canon = fs::canonical(given, ec);
  if (ec) return fail("Failed to resolve path: " + files::error_text(ec));
  // Only regular files are attached: a folder, a FIFO or a device has no content to hash, and
  // reading a FIFO, a device or a file of /proc could block or never end.
  struct stat st{};
  if (::stat(canon.c_str(), &st) != 0) return fail("Failed to read file metadata: " + files::error_text(errno));
  if (!S_ISREG(st.st_mode) || files::is_pseudo_file(canon)) return fail("Path is not a regular file: " + file_path);

  // The same text is stored and hashed, so the id can be recomputed from the path column.
  const std::string path_text = lossy_utf8(canon.native());
  const std::string id = ids::sha256_hex(path_text);
  QT_TRY(auto conn, connect());

  // Any failure of this lookup leads on to the insert, where an existing row shows up as a
  // conflict and is reused after all.
  if (get_resource_by_id(conn, id)) {
    QT_TRY(auto reused, reuse_resource(conn, id));
    if (reused) return Attached{std::move(*reused), false};
    // Removed since the lookup: added anew below.
  }

  // Kind and name come from the path as given, not the resolved one: a link a.txt to /d/b.json is
  // stored with the path /d/b.json, but with the name a.txt and the kind of a txt file.
  QT_TRY(auto meta, read_file_metadata(given));
  // A failed checksum does not stop the attach; the column then stays null.
  auto checksum = compute_file_checksum(given);
  std::string now = now_text();
  Resource r;
  r.id = id;
  r.path = path_text;
  r.name = lossy_utf8(files::file_name(file_path));
  r.resource_type = "file_path";
  r.file_type = meta.file_type;
  r.mime_type = meta.mime_type;
  r.size_bytes = static_cast<int64_t>(meta.size);
  if (checksum) r.checksum = *checksum;
  r.last_verified = r.last_accessed = now;
  r.created_at = r.updated_at = now;
  // This attach is the first use; the next one raises the count to 2.
  r.access_count = 1;
  r.is_available = true;
  // Another call, or another process on the same data folder, may add the same file between the
  // lookup and here: then its row is the one reused, in the same way as a row found at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // On a conflict nothing is inserted and the statement still succeeds, so the number of changed
    // rows tells the outcomes apart: 1 for a new row, 0 for an id already present.
    auto ins = conn.execute(
        fmt::format("INSERT INTO resources ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                    "?15, ?16) ON CONFLICT (id) DO NOTHING",
                    resource_columns),
        r.id, r.path, r.name, r.resource_type, r.file_type, r.mime_type, r.size_bytes, r.checksum, r.last_verified,
        r.last_accessed, static_cast<int64_t>(r.access_count), r.is_available, r.tags, r.description, r.created_at,
        r.updated_at);
    if (!ins) return fail("Failed to insert resource: " + ins.error());
    if (*ins == 1) {
      LOG_DEBUG(kTarget, "New resource added: {} ({})", r.name, r.id);
      return Attached{std::move(r), true};
    }
    // An empty answer means that the conflicting row was removed in between, so the insert is
    // tried again, up to three times in all.
    QT_TRY(auto reused, reuse_resource(conn, id));
    if (reused) return Attached{std::move(*reused), false};
  }
  return fail("Failed to insert resource: the file was added and removed again meanwhile");
}

// Checks the disk at each call and writes only when the availability has changed, so repeated
// loads of an unchanged file leave the row alone.
Result<Resource> get_resource(const std::string& resource_id) {
  LOG_DEBUG(kTarget, "Loading resource metadata: {}", resource_id);
  QT_TRY(auto conn, connect());
  auto found = get_resource_by_id(conn, resource_id);
  if (!found) return fail("Resource not found: " + found.error());
  Resource r = std::move(*found);
  bool available = exists_at(r.path);
  if (available != r.is_available && conn.read_only()) {
    // A data folder that cannot be written still answers what is true now; nothing is recorded.
    r.is_available = available;
  } else if (available != r.is_available) {
    // last_verified moves with the flag, while updated_at keeps its value. The returned record is
    // changed only after the write has succeeded, so it matches the row.
    std::string now = now_text();
    auto upd = conn.execute("UPDATE resources SET is_available = ?1, last_verified = ?2 WHERE id = ?3", available, now,
                            r.id);
    if (!upd) return fail("Failed to update resource: " + upd.error());
    r.is_available = available;
    r.last_verified = now;
  }
  return r;
}

// Relies on the stored availability and does not look at the disk, so a file deleted since the
// last check can still be listed.
Result<std::vector<Resource>> list_resources(const std::optional<ResourceFilter>& filter) {
  LOG_DEBUG(kTarget, "Listing resources with filter: {}", debug_text(filter));
  QT_TRY(auto conn, connect());
  std::string sql;
  // At most one of limit and type is set, which is why both can use parameter ?1. The limit is
  // widened to 64 bits: 4294967295 stays positive, while a negative LIMIT would mean no limit to
  // SQLite.
  std::optional<int64_t> limit;
  std::optional<std::string> type;
  if (!filter) {
    sql = fmt::format("SELECT {} FROM resources WHERE is_available = 1 {}", resource_columns, kRecentOrder);
  } else if (auto* r = std::get_if<RecentFilter>(&*filter)) {
    sql = fmt::format("SELECT {} FROM resources WHERE is_available = 1 {} LIMIT ?1", resource_columns, kRecentOrder);
    limit = r->limit;
  } else if (auto* p = std::get_if<PopularFilter>(&*filter)) {
    sql = fmt::format(
        "SELECT {} FROM resources WHERE access_count > 0 AND is_available = 1 ORDER BY access_count DESC LIMIT ?1",
        resource_columns);
    limit = p->limit;
  } else {
    sql = fmt::format("SELECT {} FROM resources WHERE resource_type = ?1 AND is_available = 1 {}", resource_columns,
                      kRecentOrder);
    type = std::get<TypeFilter>(*filter).resource_type;
  }
  QT_TRY(auto st, conn.prepare(sql));
  if (limit) st.bind(1, *limit);
  if (type) st.bind(1, *type);
  std::vector<Resource> out;
  // The flag only chooses the error text: a failure at the first step gets a prefix, a later one
  // is passed on as it is. A later failure also discards the rows read so far.
  for (bool first = true;; first = false) {
    auto row = st.step();
    if (!row) return fail(first ? "Failed to process query results: " + row.error() : row.error());
    if (!*row) break;
    QT_TRY(Resource r, read_resource_row(st));
    out.push_back(std::move(r));
  }
  LOG_DEBUG(kTarget, "Found {} resources", out.size());
  return out;
}

// Gathers the ids from the conversation's user messages first and loads the rows afterwards.
// Removing a resource leaves its id in the messages, so an id without a row is expected.
Result<std::vector<Resource>> get_conversation_resources(int64_t conversation_id) {
  LOG_DEBUG(kTarget, "Loading resources for conversation: {}", conversation_id);
  QT_TRY(auto conn, connect());
  auto st = conn.prepare(
      "SELECT DISTINCT file_resource_ids FROM chat_message_items WHERE conversation_id = ?1 AND item_type = 'user' "
      "AND file_resource_ids IS NOT NULL");
  if (!st) return fail("Database query failed: " + st.error());
  st->bind(1, conversation_id);
  // Every id counts once, in the order first seen.
  std::vector<std::string> ids;
  // DISTINCT drops only identical texts, so overlapping lists need this set: ["a","b"] and
  // ["b","c"] give a, b, c.
  std::unordered_set<std::string> seen;
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row) return fail(first ? "Failed to process query results: " + row.error() : row.error());
    if (!*row) break;
    auto parsed = parse_json(st->column_text(0));
    // A text that is not a JSON array of strings is skipped as a whole; one element of another
    // type drops the ids beside it too.
    if (!parsed || !parsed->is_array()) continue;
    if (!std::all_of(parsed->begin(), parsed->end(), [](const Json& e) { return e.is_string(); })) continue;
    for (const auto& e : *parsed) {
      auto id = e.get<std::string>();
      // The set takes its own copy before the string is moved into the list.
      if (seen.insert(id).second) ids.push_back(std::move(id));
    }
  }
  std::vector<Resource> out;
  for (const auto& id : ids) {
    auto r = get_resource_by_id(conn, id);
    if (r) out.push_back(std::move(*r));
    else if (r.error() != db::no_rows_error) return fail(r.error());  // a removed resource is skipped
  }
  LOG_DEBUG(kTarget, "Loaded {} resources for conversation", out.size());
  return out;
}

// Deletes the row and leaves the file on disk alone. An id that is not in the table also counts as
// success.
Status remove_resource(const std::string& resource_id) {
  LOG_DEBUG(kTarget, "Removing resource: {}", resource_id);
  QT_TRY(auto conn, connect());
  auto del = conn.execute("DELETE FROM resources WHERE id = ?1", resource_id);
  if (!del) return fail("Failed to remove resource: " + del.error());
  LOG_DEBUG(kTarget, "Resource removed");
  return {};
}

// Rechecks one batch of rows, those attached within the recent window or without an attach time.
// The answer is the number of rows checked, whether or not their files were found.
Result<uint32_t> verify_resources() {
  LOG_DEBUG(kTarget, "Verifying recent resources...");
  QT_TRY(auto conn, connect());
  std::string cutoff = timetext::rfc3339_local(timetext::Clock::now() - kRecentWindow);
  // The rows are collected first, and the inner block ends the SELECT before the updates change
  // the columns of the same table.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = conn.prepare(
        "SELECT id, path FROM resources WHERE last_accessed IS NULL OR julianday(last_accessed) > julianday(?1) "
        "LIMIT ?2");
    if (!st) return fail("Database query failed: " + st.error());
    st->bind(1, cutoff);
    st->bind(2, kVerifyBatch);
    for (bool first = true;; first = false) {
      auto row = st->step();
      if (!row) {
        // A failure at the first step is reported; a later one ends the reading, and the rows
        // collected until then are still verified.
        if (first) return fail("Failed to process query results: " + row.error());
        break;
      }
      if (!*row) break;
      if (st->is_null(0) || st->is_null(1)) continue;
      rows.emplace_back(st->column_text(0), st->column_text(1));
    }
  }
  std::string now = now_text();
  uint32_t count = 0;
  for (const auto& [id, path] : rows) {
    auto upd = conn.execute("UPDATE resources SET is_available = ?1, last_verified = ?2 WHERE id = ?3",
                            exists_at(path), now, id);
    // The first failed update ends the run with an error, so the count is returned only when all
    // collected rows were written.
    if (!upd) return fail("Failed to update resource: " + upd.error());
    ++count;
  }
  LOG_DEBUG(kTarget, "Verified {} recent resources", count);
  return count;
}

// Describes an attached file by kind, rounded size and source, without its name or path.
Json file_attached_props(const Resource& r) {
  double kb = r.size_bytes ? static_cast<double>(*r.size_bytes) / 1024.0 : 0.0;
  Json p = Json::object();
  p["file_type"] = r.file_type.value_or("unknown");
  // Rounds to the nearest whole KB: 1536 bytes give 1.5 and become 2, 500 bytes become 0, as does
  // an unknown size. A negative size is raised to 0 first, since the unsigned cast would turn it
  // into a huge number.
  p["file_size_kb"] = static_cast<uint64_t>(std::llround(kb < 0 ? 0 : kb));
  p["source"] = "local";
  return p;
}

}  // namespace quillora::resources
