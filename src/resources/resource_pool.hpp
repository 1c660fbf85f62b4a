#pragma once
// The pool of local files attached to messages: one row per file, identified by the SHA-256 of its
// canonical path; only metadata is stored, never content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/database.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::resources {

// One row of `resources`, fields in column order.
struct Resource {
  std::string id;
  std::string path;
  std::string name;
  std::string resource_type;
  std::optional<std::string> file_type;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> checksum;
  std::optional<std::string> last_verified;
  std::optional<std::string> last_accessed;
  int32_t access_count = 0;
  bool is_available = true;
  std::optional<std::string> tags;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;

  Json to_json() const;
};
Json to_json(const std::vector<Resource>& list);

// How list_resources selects rows.
struct RecentFilter {
  uint32_t limit = 0;
};
struct PopularFilter {
  uint32_t limit = 0;
};
struct TypeFilter {
  std::string resource_type;
};
using ResourceFilter = std::variant<RecentFilter, PopularFilter, TypeFilter>;

// Reads the wire form: an object with exactly one key, the variant's name, holding an object of the
// variant's fields. The error is the JSON reader's message.
Result<ResourceFilter> filter_from_json(const Json& v);
// "Recent { limit: 100 }", for log lines.
std::string debug_text(const std::optional<ResourceFilter>& f);

struct FileKind {
  std::string file_type;
  std::optional<std::string> mime_type;
};
// The kind and MIME type for a lower-cased extension; none for extensions not in the table.
std::optional<FileKind> kind_for_extension(std::string_view ext_lower);
// The kind of content judged from its first bytes: "binary" when any byte is 0x80 or above.
FileKind kind_for_content(std::string_view first_bytes);

struct FileMetadata {
  std::string file_type;
  std::optional<std::string> mime_type;
  uint64_t size = 0;
};
// Kind, MIME type and size of a file: by extension, else by one read of at most 8192 bytes.
Result<FileMetadata> read_file_metadata(const std::filesystem::path& p);

// Lower-case hexadecimal SHA-256 of the path's text (the path canonicalised when possible).
std::string compute_resource_id(const std::filesystem::path& p);
// Lower-case hexadecimal SHA-256 of the file's content, read in chunks.
Result<std::string> compute_file_checksum(const std::filesystem::path& p);

// The sixteen columns in table order, for SELECT statements.
extern const char* const resource_columns;
// Reads the sixteen columns of the current row; an access count outside 32 bits is the database
// layer's conversion error, never a wrapped number.
Result<Resource> read_resource_row(const db::Statement& st);
// One row by id; no row gives "Query returned no rows".
Result<Resource> get_resource_by_id(db::Connection& c, const std::string& id);

// The outcome of attaching a file: the record, and whether it was newly added.
struct Attached {
  Resource resource;
  bool created = false;
};
Result<Attached> add_or_get_resource(const std::string& file_path);
Result<Resource> get_resource(const std::string& resource_id);
Result<std::vector<Resource>> list_resources(const std::optional<ResourceFilter>& filter);
Result<std::vector<Resource>> get_conversation_resources(int64_t conversation_id);
Status remove_resource(const std::string& resource_id);
Result<uint32_t> verify_resources();

// The properties of the "file_attached" analytics event for a new resource.
Json file_attached_props(const Resource& r);

}  // namespace quillora::resources
