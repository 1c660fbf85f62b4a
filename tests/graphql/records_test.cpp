#include <gtest/gtest.h>

#include <string>

#include "graphql/client.hpp"
#include "graphql/html_entities.hpp"
#include "graphql/records.hpp"

using namespace quillora;
using namespace quillora::graphql;

namespace {
const char* kRecordUser = R"({"id":"u1","email":"a@b.c","role":"member"})";

std::string login_body(const std::string& user) {
  return R"({"data":{"desktopLogin":{"jwt":"t","user":)" + user + "}}}";
}

std::string nested(int depth) {  // `depth` levels of arrays inside the envelope's data
  std::string open(static_cast<size_t>(depth - 1), '['), close(static_cast<size_t>(depth - 1), ']');
  return R"({"extensions":)" + open + close + R"(,"data":null})";
}

std::string server_entry(const std::string& replace_key = "", const std::string& with = "") {
  Json e = {{"id", "s1"},          {"name", "Files"},       {"description", "d"},     {"category", "c"},
            {"status", "active"},  {"projectId", "p"},      {"organizationId", "o"},  {"createdBy", "me"},
            {"createdAt", "t1"},   {"updatedAt", "t2"},     {"npmPackageName", "pkg"}, {"npmVersion", "1.0.0"},
            {"templateId", "tpl"}, {"toolsInfo", {{"count", 2}, {"summary", "two"}, {"list", {"a", "b"}}}},
            {"config", nullptr}};
  std::string text = dump_json(e);
  if (replace_key.empty()) return text;
  Json removed = e;
  removed.erase(replace_key);
  text = dump_json(removed);
  if (with.empty()) return text;
  return text.substr(0, text.size() - 1) + ",\"" + replace_key + "\":" + with + "}";
}

std::string servers_body(const std::string& entries) { return R"({"data":{"globalServers":[)" + entries + "]}}"; }
}  // namespace

TEST(GraphQLRecords, StrictReadingOfTheLoginEnvelope) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"data":null,"errors":[{"message":"x"}]})", true},
      {R"({"errors":[{"path":["a"]}]})", false},               // message missing
      {R"({"data":{"desktopLogin":null}})", false},            // required payload null
      {R"({"data":null})", true},
      {"{}", true},
      {login_body(kRecordUser), true},
      {login_body(R"({"id":"u1","email":"a@b.c","role":"m","lastName":null,"organization":null})"), true},
      {login_body(R"({"id":"u1","email":"a@b.c"})"), false},                 // role missing
      {login_body(R"({"id":"u1","email":"a@b.c","role":null})"), false},     // role null
      {login_body(R"({"id":42,"email":"a@b.c","role":"m"})"), false},        // numeric id
      {login_body(R"({"id":"u1","id":"u2","email":"a@b.c","role":"m"})"), false},    // known member twice
      {login_body(R"({"id":"u1","x":1,"x":2,"email":"a@b.c","role":"m"})"), true},   // unknown member twice
      {login_body(R"({"id":"u1","email":"a@b.c","role":"m","organization":{"id":"o"}})"), false},
      {R"({"data":null,"data":null})", false},
      {R"({"data":null,"extensions":{"cost":1},"errors":[{"message":"m","locations":[]}]})", true},
      {R"({"data":null} {"data":null})", false},   // two values
      {R"({"data":null} x)", false},               // trailing text
      {" \t\r\n{\"data\":null}\n ", true},
      {R"([])", false},
      {nested(127), true},
      {nested(128), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    auto r = read_login_response(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
  auto r = read_login_response(login_body(R"({"lastName":null,"id":"u1","email":"a@b.c","role":"m",)"
                                          R"("organization":{"name":"Org","id":"o1"}})"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->data);
  EXPECT_EQ(r->data->user.id, "u1");
  EXPECT_EQ(r->data->user.first_name, std::nullopt);
  EXPECT_EQ(r->data->user.last_name, std::nullopt);
  ASSERT_TRUE(r->data->user.organization);
  EXPECT_EQ(r->data->user.organization->name, "Org");
  EXPECT_FALSE(r->errors);
  EXPECT_EQ(read_login_response(login_body(R"({"id":42,"email":"a@b.c","role":"m"})")).error(),
            "invalid type: integer, expected a string at /data/desktopLogin/user/id");
}

// Faults reach the log: they say what stood where, never the value that stood there.
TEST(GraphQLRecords, FaultsNameKindAndPlaceNeverTheValue) {
  const std::string token = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLXNlY3JldA";
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {R"({"data":{"desktopLogin":{"jwt":"x","user":")" + token + R"("}}})",
       "invalid type: string, expected struct BackendUser at /data/desktopLogin/user"},
      {R"({"data":{"desktopLogin":")" + token + R"("}})", "invalid type: string, expected struct AuthPayload at /data/desktopLogin"},
      {R"({"data":{"desktopLogin":{"jwt":")" + token + R"("}}})", "missing field `user` at /data/desktopLogin"},
      {R"({"errors":[{"message":)" + std::string("12345678901234") + "}]}",
       "invalid type: integer, expected a string at /errors/0/message"},
      {R"(")" + token + R"(")", "invalid type: string, expected struct GraphQLResponse at the top level"},
      {"\xEF\xBB\xBF{\"data\":null}", "parse error at line 1, column 1: a byte-order mark stands before the JSON value"},
  };
  for (const auto& c : cases) {
    auto r = read_login_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
  auto r = read_global_servers_response(servers_body(server_entry("toolsInfo", R"({"count":3000000000,"summary":"s","list":[]})")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid value: integer out of range, expected i32 at /data/globalServers/0/toolsInfo/count");
  r = read_global_servers_response(servers_body(server_entry("tags", R"(["a",7])")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer, expected a string at /data/globalServers/0/tags/1");
}

// An answer is exactly its bytes: a stray byte that is no UTF-8 is refused, never replaced.
TEST(GraphQLRecords, TextMustBeUtf8AndStandAlone) {
  auto user_with_email = [](const std::string& email) {
    return login_body(R"({"id":"u1","role":"m","email":")" + email + R"("})");
  };
  EXPECT_FALSE(read_login_response(user_with_email("ann\xff@x.io")));
  EXPECT_FALSE(read_login_response(user_with_email("ann\xC3@x.io")));
  auto ok = read_login_response(user_with_email("ann\xC3\xA9@x.io"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->data->user.email, "ann\xC3\xA9@x.io");
  EXPECT_FALSE(read_login_response("\xEF\xBB\xBF" + login_body(kRecordUser)));
  EXPECT_FALSE(read_google_login_response("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(read_global_servers_response("\xEF\xBB\xBF{}"));
}

TEST(GraphQLRecords, DebugFormOfAnErrorList) {
  EXPECT_EQ(debug_form({}), "[]");
  EXPECT_EQ(debug_form({{"bad \"code\""}, {"a\\b\nc"}}),
            R"([GraphQLError { message: "bad \"code\"" }, GraphQLError { message: "a\\b\nc" }])");
}

TEST(GraphQLRecords, StatusTexts) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(GraphQLRecords, CatalogueEntriesAreCheckedAndWrittenInTheirOwnOrder) {
  struct Case {
    std::string entries;
    bool ok;
  } cases[] = {
      {"", true},
      {server_entry(), true},
      {server_entry("toolsInfo", "null"), false},
      {server_entry("description"), false},
      {server_entry("config"), false},                          // config must be present
      {server_entry("config", R"({"b":1,"a":2})"), true},
      {server_entry("useCases", R"(["x",null])"), false},
      {server_entry("tags", R"(["x"])"), true},
      {server_entry("toolsInfo", R"({"count":2.5,"summary":"s","list":[]})"), false},
      {server_entry("toolsInfo", R"({"count":3000000000,"summary":"s","list":[]})"), false},
      {server_entry("toolsInfo", R"({"count":-1,"summary":"s","list":[]})"), true},
      {server_entry("tallisenMetadata", "{}"), true},
      {server_entry("tallisenMetadata", R"({"version":1})"), false},
      {server_entry() + "," + server_entry("name"), false},     // one bad entry fails all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    auto r = read_global_servers_response(servers_body(c.entries));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
  EXPECT_FALSE(read_global_servers_response(R"({"data":{}})"));

  auto r = read_global_servers_response(servers_body(server_entry(
      "tallisenMetadata", R"({"credentialDocs":{"Z":1,"A":{"y":1.5,"x":18446744073709551615}},"provider":"P"})")));
  ASSERT_TRUE(r) << r.error();
  Json page = (*r->data)[0].to_json();
  std::vector<std::string> keys;
  for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "category", "status", "projectId",
                                            "organizationId", "createdBy", "createdAt", "updatedAt", "npmPackageName",
                                            "npmVersion", "templateId", "toolsInfo", "config", "useCases", "tags",
                                            "serverCategory", "brandFetch", "tallisenMetadata"}));
  EXPECT_EQ(dump_json(page["toolsInfo"]), R"({"count":2,"summary":"two","list":["a","b"]})");
  EXPECT_EQ(page["useCases"], nullptr);
  EXPECT_EQ(dump_json(page["tallisenMetadata"]),
            R"({"credentialDocs":{"A":{"x":18446744073709551615,"y":1.5},"Z":1},"lastUpdated":null,)"
            R"("authMethod":null,"transportMethod":null,"version":null,"provider":"P"})");

  auto sorted = read_global_servers_response(servers_body(server_entry("config", R"({"b":1,"a":{"d":1,"c":2},"b":3})")));
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(dump_json((*sorted->data)[0].to_json()["config"]), R"({"a":{"c":2,"d":1},"b":3})");
}

TEST(HtmlEntities, DecodesNamedAndNumericReferences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#38;&#x26;&#X26;", "&&&"},
      {"caf&eacute; &euro;", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"&amp", "&"},                   // allowed without ";"
      {"&notit;", "\xC2\xACit;"},      // longest name HTML accepts without ";"
      {"&nosuch; & &; &#; &#xZ;", "&nosuch; & &; &#; &#xZ;"},
      {"&#0;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}
