/*
 * Turns the JSON text of a backend answer into typed records, and a server record back into JSON.
 * A body is parsed strictly, its envelope is opened as a Record, and small reader functions then
 * descend from node to node, each opening its own object and pulling out members by key. Every
 * reader returns a Result, so the first fault ends the whole read and comes back as a text naming
 * the place. The records hold copies of the values and do not depend on the parsed document
 * afterwards.
 */
#include "graphql/records.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "runtime/debug_text.hpp"

namespace quillora::graphql {

// An empty list gives "[]". The Google sign-in puts this text after "Authentication failed: ", so
// a change here changes what the caller is told.
std::string debug_form(const std::vector<GraphQLError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += "GraphQLError { message: " + quoted_debug(errors[i].message) + " }";
  }
  return out + "]";
}

namespace {

// A fault names the kind of value found and where it stands, never the value itself: an answer
// may carry a secret (the backend token) in the wrong place, and faults reach the log.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    // The JSON library keeps signed and unsigned integers as separate types; a fault calls both
    // "integer".
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

// The root has an empty path and gets words of its own, so that a fault never ends in a bare "at".
std::string place(const Node& n) { return n.path().empty() ? std::string("at the top level") : "at " + n.path(); }

std::string wrong_type(const Node& n, std::string_view expected) {
  // A body that is an array instead of the envelope gives "invalid type: sequence, expected struct
  // GraphQLResponse at the top level".
  return fmt::format("invalid type: {}, expected {} {}", kind_of(n.value()), expected, place(n));
}

Result<std::string> text_of(const Node& n) {
  // Nothing is converted: a number or boolean where text belongs is a fault, while an empty string
  // passes.
  if (!n.value().is_string()) return fail(wrong_type(n, "a string"));
  return n.value().get<std::string>();
}

Result<std::vector<std::string>> text_list_of(const Node& n) {
  if (!n.value().is_array()) return fail(wrong_type(n, "a sequence"));
  std::vector<std::string> out;
  out.reserve(n.value().size());
  for (size_t i = 0; i < n.value().size(); ++i) {
    // Goes through element(i) rather than the raw value, so that a fault can name the element's
    // place. One element that is no string refuses the whole list.
    QT_TRY(auto s, text_of(n.element(i)));
    out.push_back(std::move(s));
  }
  return out;
}

Result<int32_t> i32_of(const Node& n) {
  const Json& v = n.value();
  // True for signed and unsigned integers alike, but not for floats: 3.0 is refused although its
  // value is whole.
  if (!v.is_number_integer()) return fail(wrong_type(n, "i32"));
  // Unsigned values are compared as unsigned, because a huge one read as int64_t could turn
  // negative and pass: 18446744073709551615 would become -1. So 2147483647 fits and 2147483648
  // does not.
  bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                     : v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                           v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!fits) return fail(fmt::format("invalid value: integer out of range, expected i32 {}", place(n)));
  return static_cast<int32_t>(v.get<int64_t>());
}

// One record being read: checks that the node is an object and hands out its members.
class Record {
 public:
  // The only way to get a Record, as the constructor is private. Every Record therefore holds an
  // object, which the lookups by key below rely on. The name serves only the fault text.
  static Result<Record> open(const Node& n, std::string_view name) {
    if (!n.value().is_object()) return fail(wrong_type(n, "struct " + std::string(name)));
    return Record(n);
  }

  // The member's node, none when it is absent or null. Absent or null required members, and any
  // known member that repeats, are errors.
  Result<std::optional<Node>> member(std::string_view key, bool required, std::string_view expected) const {
    // Comes before the lookup and the null test, so a repeated member is refused even when it is
    // optional or null.
    if (node_.repeated(key)) return fail(fmt::format("duplicate field `{}` {}", key, place(node_)));
    auto it = node_.value().find(key);
    if (it == node_.value().end()) {
      if (required) return fail(missing(key));
      return std::optional<Node>{};
    }
    // For an optional member null means the same as absent: "firstName": null reads as none. For a
    // required one it is a wrong type, reported as "invalid type: null", not as a missing field.
    if (it->is_null()) {
      if (required) return fail(wrong_type(node_.member(key), expected));
      return std::optional<Node>{};
    }
    return std::optional<Node>(node_.member(key));
  }

  // A required member's node.
  Result<Node> required(std::string_view key, std::string_view expected) const {
    QT_TRY(auto n, member(key, true, expected));
    if (!n) return fail(missing(key));
    return std::move(*n);
  }

  Result<std::string> text(std::string_view key) const {
    QT_TRY(Node n, required(key, "a string"));
    return text_of(n);
  }
  // Only absence and null give none; a value of another type is still a fault, not skipped.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    QT_TRY(auto n, member(key, false, "a string"));
    if (!n) return std::optional<std::string>{};
    QT_TRY(auto s, text_of(*n));
    return std::optional<std::string>(std::move(s));
  }
  Result<std::vector<std::string>> text_list(std::string_view key) const {
    QT_TRY(Node n, required(key, "a sequence"));
    return text_list_of(n);
  }
  // Keeps none and an empty list apart: null gives none, [] gives a list without elements, and
  // to_json writes them back as null and [].
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const {
    QT_TRY(auto n, member(key, false, "a sequence"));
    if (!n) return std::optional<std::vector<std::string>>{};
    QT_TRY(auto l, text_list_of(*n));
    return std::optional<std::vector<std::string>>(std::move(l));
  }
  // A member that must be present but may hold any value, null included.
  Result<Json> any(std::string_view key) const {
    // Repeats the checks of member() instead of calling it, since member() refuses null for a
    // required key and returns none for an optional one; here null has to come through as a value.
    if (node_.repeated(key)) return fail(fmt::format("duplicate field `{}` {}", key, place(node_)));
    auto it = node_.value().find(key);
    if (it == node_.value().end()) return fail(missing(key));
    return *it;
  }
  Result<std::optional<Json>> optional_any(std::string_view key) const {
    QT_TRY(auto n, member(key, false, "any value"));
    if (!n) return std::optional<Json>{};
    return std::optional<Json>(n->value());
  }
  // T stands only in the return type and cannot be deduced, so callers name it, as in
  // record<BackendUser>. The reader does its own check that the node is an object.
  template <typename T, typename F>
  Result<T> record(std::string_view key, F reader) const {
    QT_TRY(Node n, required(key, "a map"));
    return reader(n);
  }
  template <typename T, typename F>
  Result<std::optional<T>> optional_record(std::string_view key, F reader) const {
    QT_TRY(auto n, member(key, false, "a map"));
    if (!n) return std::optional<T>{};
    QT_TRY(T v, reader(*n));
    return std::optional<T>(std::move(v));
  }
  // A list whose elements are records read by `reader`.
  template <typename T, typename F>
  Result<std::vector<T>> record_list(std::string_view key, bool required, F reader, bool* present = nullptr) const {
    QT_TRY(auto n, member(key, required, "a sequence"));
    // Lets the caller tell an absent or null list from an empty one, since both return an empty
    // vector.
    if (present) *present = n.has_value();
    std::vector<T> out;
    if (!n) return out;
    if (!n->value().is_array()) return fail(wrong_type(*n, "a sequence"));
    out.reserve(n->value().size());
    for (size_t i = 0; i < n->value().size(); ++i) {
      QT_TRY(T v, reader(n->element(i)));
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  explicit Record(Node n) : node_(std::move(n)) {}
  std::string missing(std::string_view key) const { return fmt::format("missing field `{}` {}", key, place(node_)); }
  Node node_;
};

Result<GraphQLError> read_error(const Node& n) {
  QT_TRY(auto r, Record::open(n, "GraphQLError"));
  GraphQLError e;
  QT_TRY(e.message, r.text("message"));
  return e;
}

Result<Organization> read_organization(const Node& n) {
  QT_TRY(auto r, Record::open(n, "Organization"));
  Organization o;
  QT_TRY(o.id, r.text("id"));
  QT_TRY(o.name, r.text("name"));
  return o;
}

// The organization may be absent or null, but once it is there it needs both id and name, or the
// user and the sign-in around it are refused.
Result<BackendUser> read_backend_user(const Node& n) {
  QT_TRY(auto r, Record::open(n, "BackendUser"));
  BackendUser u;
  QT_TRY(u.id, r.text("id"));
  QT_TRY(u.email, r.text("email"));
  QT_TRY(u.first_name, r.optional_text("firstName"));
  QT_TRY(u.last_name, r.optional_text("lastName"));
  QT_TRY(u.role, r.text("role"));
  QT_TRY(u.organization, r.optional_record<Organization>("organization", read_organization));
  return u;
}

Result<AuthPayload> read_auth_payload(const Node& n) {
  QT_TRY(auto r, Record::open(n, "AuthPayload"));
  AuthPayload p;
  QT_TRY(p.jwt, r.text("jwt"));
  QT_TRY(p.user, r.record<BackendUser>("user", read_backend_user));
  return p;
}

// The two sign-in answers differ only in the key that holds the payload; the record name goes into
// fault texts alone.
Result<AuthPayload> read_payload_member(const Node& data, std::string_view record, std::string_view key) {
  QT_TRY(auto r, Record::open(data, record));
  return r.record<AuthPayload>(key, read_auth_payload);
}

Result<ToolsInfo> read_tools_info(const Node& n) {
  QT_TRY(auto r, Record::open(n, "ToolsInfo"));
  ToolsInfo t;
  QT_TRY(Node count, r.required("count", "i32"));
  // The range check happens here, on the node. The count is taken as sent and not compared with
  // the length of the list.
  QT_TRY(t.count, i32_of(count));
  QT_TRY(t.summary, r.text("summary"));
  QT_TRY(t.list, r.text_list("list"));
  return t;
}

// Every member is optional, so {} is valid and gives metadata with nothing set; to_json then
// writes an object of nulls, not a plain null.
Result<TallisenMetadata> read_metadata(const Node& n) {
  QT_TRY(auto r, Record::open(n, "TallisenMetadata"));
  TallisenMetadata m;
  QT_TRY(m.credential_docs, r.optional_any("credentialDocs"));
  QT_TRY(m.last_updated, r.optional_text("lastUpdated"));
  QT_TRY(m.auth_method, r.optional_text("authMethod"));
  QT_TRY(m.transport_method, r.optional_text("transportMethod"));
  QT_TRY(m.version, r.optional_text("version"));
  QT_TRY(m.provider, r.optional_text("provider"));
  return m;
}

Result<GlobalServer> read_global_server(const Node& n) {
  QT_TRY(auto r, Record::open(n, "GlobalServer"));
  GlobalServer s;
  QT_TRY(s.id, r.text("id"));
  QT_TRY(s.name, r.text("name"));
  QT_TRY(s.description, r.text("description"));
  QT_TRY(s.category, r.text("category"));
  QT_TRY(s.status, r.text("status"));
  QT_TRY(s.project_id, r.text("projectId"));
  QT_TRY(s.organization_id, r.text("organizationId"));
  QT_TRY(s.created_by, r.text("createdBy"));
  QT_TRY(s.created_at, r.text("createdAt"));
  QT_TRY(s.updated_at, r.text("updatedAt"));
  QT_TRY(s.npm_package_name, r.text("npmPackageName"));
  QT_TRY(s.npm_version, r.text("npmVersion"));
  QT_TRY(s.template_id, r.text("templateId"));
  QT_TRY(s.tools_info, r.record<ToolsInfo>("toolsInfo", read_tools_info));
  // The one required member here that may be null.
  QT_TRY(s.config, r.any("config"));
  QT_TRY(s.use_cases, r.optional_text_list("useCases"));
  QT_TRY(s.tags, r.optional_text_list("tags"));
  QT_TRY(s.server_category, r.optional_text("serverCategory"));
  QT_TRY(s.brand_fetch, r.optional_text("brandFetch"));
  QT_TRY(s.tallisen_metadata, r.optional_record<TallisenMetadata>("tallisenMetadata", read_metadata));
  return s;
}

template <typename T>
Result<GraphQLResponse<T>> read_response(std::string_view body, DataReader<T> read_data) {
  QT_TRY(auto doc, StrictDocument::parse(body));
  QT_TRY(auto r, Record::open(doc.root(), "GraphQLResponse"));
  GraphQLResponse<T> out;
  // Null data counts as absent, so {"data": null, "errors": [...]} still reads and delivers its
  // errors.
  QT_TRY(auto data, r.member("data", false, "a map"));
  if (data) {
    QT_TRY(T d, read_data(*data));
    out.data = std::move(d);
  }
  bool present = false;
  QT_TRY(auto errors, r.template record_list<GraphQLError>("errors", false, read_error, &present));
  // An empty "errors" list is kept as present. Callers differ on it: the Google sign-in fails on
  // any list that is present, the other two operations only on one with entries.
  if (present) out.errors = std::move(errors);
  return out;
}

}  // namespace

Result<AuthPayload> read_desktop_login(const Node& data) {
  return read_payload_member(data, "DesktopLoginResponse", "desktopLogin");
}
Result<AuthPayload> read_desktop_google_login(const Node& data) {
  return read_payload_member(data, "DesktopGoogleLoginResponse", "desktopGoogleLogin");
}
Result<std::vector<GlobalServer>> read_global_servers(const Node& data) {
  QT_TRY(auto r, Record::open(data, "GetGlobalServersResponse"));
  // The list is required: null or no "globalServers" is a fault, while [] is a valid answer
  // without servers. One bad server refuses them all.
  return r.record_list<GlobalServer>("globalServers", true, read_global_server);
}

Result<GraphQLResponse<AuthPayload>> read_login_response(std::string_view body) {
  return read_response<AuthPayload>(body, read_desktop_login);
}
Result<GraphQLResponse<AuthPayload>> read_google_login_response(std::string_view body) {
  return read_response<AuthPayload>(body, read_desktop_google_login);
}
Result<GraphQLResponse<std::vector<GlobalServer>>> read_global_servers_response(std::string_view body) {
  return read_response<std::vector<GlobalServer>>(body, read_global_servers);
}

// Sorts at every depth, through arrays too, but leaves the order of array elements alone:
// {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}. Names compare by byte, so "Z"
// comes before "a".
Json sorted_json(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_json(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sorted_json(v.at(k));
  return out;
}

namespace {
Json text_list_json(const std::optional<std::vector<std::string>>& l) {
  if (!l) return nullptr;
  Json a = Json::array();
  for (const auto& s : *l) a.push_back(s);
  return a;
}
}  // namespace

// Writes the same member names that read_global_server reads, so a renamed key has to change in
// both. Members without a value are written as null rather than left out.
Json GlobalServer::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["category"] = category;
  j["status"] = status;
  j["projectId"] = project_id;
  j["organizationId"] = organization_id;
  j["createdBy"] = created_by;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  j["npmPackageName"] = npm_package_name;
  j["npmVersion"] = npm_version;
  j["templateId"] = template_id;
  Json tools = Json::object();
  tools["count"] = tools_info.count;
  tools["summary"] = tools_info.summary;
  tools["list"] = tools_info.list;
  j["toolsInfo"] = std::move(tools);
  // Only the free-form values need sorting; the other objects get their order from the assignments
  // here.
  j["config"] = sorted_json(config);
  j["useCases"] = text_list_json(use_cases);
  j["tags"] = text_list_json(tags);
  j["serverCategory"] = or_null(server_category);
  j["brandFetch"] = or_null(brand_fetch);
  if (tallisen_metadata) {
    const auto& m = *tallisen_metadata;
    Json meta = Json::object();
    meta["credentialDocs"] = m.credential_docs ? sorted_json(*m.credential_docs) : Json(nullptr);
    meta["lastUpdated"] = or_null(m.last_updated);
    meta["authMethod"] = or_null(m.auth_method);
    meta["transportMethod"] = or_null(m.transport_method);
    meta["version"] = or_null(m.version);
    meta["provider"] = or_null(m.provider);
    j["tallisenMetadata"] = std::move(meta);
  } else {
    j["tallisenMetadata"] = nullptr;
  }
  return j;
}

}  // namespace quillora::graphql
