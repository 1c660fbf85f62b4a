/*
 * Checks the creation of the Help Desk for a signed-in user: its texts, its seeded conversations
 * and the registration of its knowledge file. The fixture gives a test its own working directory,
 * since the code under test looks for the help-desk folder relative to it. A typical test writes
 * files there, signs in, calls a command through TestApp and then reads the database over a
 * separate connection. Other tests call the loaders, the seed parser or the registration directly,
 * without a signed-in user. Files must be in place before the call that reads them, as the result
 * depends on what is found at that moment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <regex>
#include <set>

#include "db/database.hpp"
#include "files/page_access.hpp"
#include "help_desk/help_desk.hpp"
#include "runtime/ids.hpp"
#include "support/page_read_rule.hpp"
#include "support/scoped_cwd.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using quillora::testing::ScopedCwd;
using quillora::testing::TestApp;
using quillora::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The fraction may be absent or have 3, 6 or 9 digits, and the offset must be spelled +00:00. With
// regex_match the whole text has to fit, so 2025-01-01T00:00:00Z is refused although it names a
// UTC time.
const std::regex kUtcTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

// A TestApp whose working directory is a folder that holds (or lacks) the Help Desk files.
class HelpDesk : public ::testing::Test {
 protected:
  // The folder must exist before the process can move into it, hence this order. From then on a
  // relative path such as help-desk/config/system-prompt.txt leads into work. The environment
  // variable holds for the whole process, so TearDown has to take it back.
  void SetUp() override {
    setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:9", 1);
    work = t.home.root() / "work";
    fs::create_directories(work);
    cwd.emplace(work);
  }
  void TearDown() override {
    cwd.reset();
    unsetenv("QUILLORA_ANALYTICS_URL");
  }
  void file(const std::string& rel, std::string_view content) { write_file(work / rel, content); }

  // Returns the first column of the first row, for any integer query and not just COUNT. A query
  // without a row fails the test here, whereas text() reports it as a value; COUNT(*) over an
  // empty table still yields a row, with 0.
  int64_t count(const std::string& sql) {
    auto c = db::open_app_database();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int(0);
  }
  // Keeps three outcomes apart that would otherwise look alike: no row, a NULL and an empty
  // string. In SQL, joining with || gives NULL as soon as one part is NULL, so a joined query also
  // shows "<null>" when a single column was left unset.
  std::string text(const std::string& sql) {
    auto c = db::open_app_database();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st->step().value_or(false)) return "<no row>";
    return st->is_null(0) ? "<null>" : st->column_text(0);
  }
  // One number over the four tables that creation can fill. Comparing it before and after a call
  // shows whether rows were added or removed; it does not see a change inside an existing row.
  int64_t total_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM desks) + (SELECT COUNT(*) FROM conversations) + "
        "(SELECT COUNT(*) FROM chat_message_items) + (SELECT COUNT(*) FROM resources)");
  }

  TestApp t;
  fs::path work;
  // Optional because the folder is known only in SetUp, and because a test may move to another
  // directory. Declared after t, so it is also destroyed before it.
  std::optional<ScopedCwd> cwd;
};

// Mixes the accepted spellings: messages as objects and as a [role, content] pair, a conversation
// as an object and as a [title, messages] pair. The unknown member "extra" has to be ignored.
// Expected result: two conversations, with 3 and 0 messages.
const char* kSeeds = R"({
  "conversations": [
    {"title": "Getting started", "extra": 1, "messages": [
      {"role": "user", "content": "Hi"},
      {"role": "assistant", "content": "Hello!"},
      ["system", "A note in array form"]
    ]},
    ["Empty one", []]
  ]
})";

}  // namespace

// Follows one desk through three calls: the first creates everything, the second by the same user
// adds nothing, and the third by another user adds only that user's conversations.
TEST_F(HelpDesk, CreatedOnceWithItsTextsConversationsAndKnowledge) {
  file("help-desk/config/system-prompt.txt", "  You help.\n");
  // Beyond the two lists of starters, this holds a member that must be dropped and a nested object
  // whose keys are not in alphabetical order, to show that k stays before a.
  file("help-desk/config/prompt-suggestions.json",
       R"({"workflowStarters": ["W1", {"k": 2, "a": 1}], "conversationStarters": ["C1"], "other": true})");
  file("help-desk/config/seed-conversations.json", kSeeds);
  file("help-desk/docs/help-desk-knowledge.md", "# Knowledge\n");
  file("help-desk/docs/other.md", "never registered");
  int64_t user = t.sign_in();

  auto r = t.call("create_help_desk_for_current_user");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());

  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 1);
  std::string desk = text("SELECT id FROM desks");
  EXPECT_TRUE(std::regex_match(desk, std::regex(R"(desk-\d{13})"))) << desk;
  EXPECT_EQ(text("SELECT name || '|' || description || '|' || category || '|' || integrations FROM desks"),
            "Help Desk|Your onboarding and help center|APP HQ|[]");
  // The leading blanks and the final newline survive: the prompt is stored as read, not trimmed.
  EXPECT_EQ(text("SELECT system_prompt FROM desks"), "  You help.\n");
  // The stored text is rebuilt rather than copied from the file: "other" is gone, an empty
  // contextKeys is added and the order of the outer keys is fixed. The comparison is by text, so a
  // change in that order fails too.
  EXPECT_EQ(text("SELECT enriched_data FROM desks"),
            R"({"contextKeys":[],"conversationStarters":["C1"],"workflowStarters":["W1",{"k":2,"a":1}]})");
  EXPECT_EQ(text("SELECT theme FROM desks"), "<null>");
  EXPECT_EQ(count("SELECT position FROM desks"), 0);
  EXPECT_TRUE(std::regex_match(text("SELECT created_at FROM desks"), kUtcTime));

  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM conversations WHERE user_id = {} AND desk_id = '{}'", user, desk)), 2);
  // The inner query sorts by id so that the titles are joined in the order they were stored, which
  // has to be the order in the file.
  EXPECT_EQ(text("SELECT group_concat(title || ':' || message_count, ';') FROM (SELECT * FROM conversations ORDER BY id)"),
            "Getting started:3;Empty one:0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE created_at != updated_at"), 0);
  EXPECT_TRUE(std::regex_match(text("SELECT created_at FROM conversations"), kUtcTime));
  EXPECT_EQ(text("SELECT group_concat(item_type || ':' || sequence || ':' || content, ';') FROM "
                 "(SELECT * FROM chat_message_items ORDER BY id)"),
            "user:0:Hi;assistant:1:Hello!;system:2:A note in array form");
  auto c = db::open_app_database();
  auto st = c->prepare("SELECT item_id, sequence, created_at FROM chat_message_items ORDER BY id");
  while (st->step().value_or(false)) {
    // An id ends in the item's own sequence, so the item with sequence 2 must look like
    // item-1700000000000-2. The doubled braces are for fmt, which turns them into the single ones
    // that the regex needs.
    EXPECT_TRUE(std::regex_match(st->column_text(0), std::regex(fmt::format(R"(item-\d{{13}}-{})", st->column_int(1)))))
        << st->column_text(0);
    EXPECT_TRUE(std::regex_match(st->column_text(2), kUtcTime));
  }

  // The knowledge file, registered with the Help Desk's own values.
  std::string path = fs::canonical(work / "help-desk/docs/help-desk-knowledge.md").string();
  // Exactly one row although docs holds two files: other.md is passed over.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 1);
  // The id is the hash of the canonical path and the checksum is the hash of the content, so an
  // edited file keeps its id. The size is 12: "# Knowledge" has 11 bytes and the newline adds one.
  EXPECT_EQ(text("SELECT id || '|' || path || '|' || name || '|' || resource_type || '|' || file_type || '|' || "
                 "mime_type || '|' || size_bytes || '|' || checksum || '|' || access_count || '|' || is_available || "
                 "'|' || description || '|' || tags FROM resources"),
            fmt::format("{}|{}|help-desk-knowledge.md|file_path|text|text/markdown|12|{}|0|1|Help Desk documentation|"
                        "help-desk,documentation",
                        ids::sha256_hex(path), path, ids::sha256_hex("# Knowledge\n")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources WHERE last_verified = created_at AND last_accessed = created_at "
                  "AND updated_at = created_at"),
            1);

  // A second call writes nothing, even with other files in place.
  int64_t before = total_rows();
  // The user already has conversations, so this new file must not lead to a conversation called
  // More.
  file("help-desk/config/seed-conversations.json", R"({"conversations": [{"title": "More", "messages": []}]})");
  ASSERT_TRUE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(total_rows(), before);

  // Another user gets copies of the seeds in the same desk; the desk's texts are not read again.
  file("help-desk/config/system-prompt.txt", "changed");
  // Bob has no conversations yet, so seeding runs for him and reads the seed file as it is now. He
  // therefore gets More and not Getting started, while the desk keeps the prompt from its
  // creation.
  t.sign_in("bob@example.com", "Bob");
  ASSERT_TRUE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 1);
  EXPECT_EQ(text("SELECT system_prompt FROM desks"), "  You help.\n");
  EXPECT_EQ(text("SELECT group_concat(title) FROM conversations WHERE user_id != " + std::to_string(user)), "More");
}

// Missing files are not an error: the desk gets built-in texts, and there are simply no
// conversations and no resource.
TEST_F(HelpDesk, MissingFilesGiveTheBuiltInTexts) {
  t.sign_in();
  ASSERT_TRUE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(text("SELECT system_prompt FROM desks"), help_desk::default_system_prompt);
  // Pins the length of the built-in prompt, so an accidental edit of that text shows up here.
  EXPECT_EQ(std::string(help_desk::default_system_prompt).size(), 108u);
  EXPECT_EQ(text("SELECT enriched_data FROM desks"),
            R"({"contextKeys":[],"conversationStarters":["What tools do you have access to?","What can you help me with?",)"
            R"("Show me how to use your tools"],"workflowStarters":["Show me all keyboard shortcuts",)"
            R"("Help me create my first workspace","What can Quillora Tallisen help me with?"]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 0);
  auto ids = t.call("get_help_desk_resource_ids");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Json::array());

  // Without seeded conversations the next call goes on to seed again, in the same desk.
  file("help-desk/config/seed-conversations.json", R"({"conversations": [{"title": "Late", "messages": []}]})");
  ASSERT_TRUE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 1);
  EXPECT_EQ(text("SELECT title FROM conversations"), "Late");
}

// Runs the two loaders on their own, without a database. A suggestions file that is present but
// unusable gives empty lists, unlike a missing one, which gives the built-in starters.
TEST_F(HelpDesk, SuggestionFilesOfEveryShape) {
  struct Case {
    const char* name;
    // No value means that no prompt file is written. An empty string means an empty file, which
    // counts as a prompt of its own and does not bring in the default.
    std::optional<std::string> prompt_file;
    std::string suggestions;
    std::string prompt;
    std::string enriched;
  };
  // Members are taken over whatever their type: null and 3 come out unchanged, while an absent
  // member becomes an empty list. Text after the closing brace makes the whole file unusable, even
  // though the object before it could be read.
  const Case cases[] = {
      {"only workflow starters", "", R"({"workflowStarters": ["One"]})", "",
       R"({"contextKeys":[],"conversationStarters":[],"workflowStarters":["One"]})"},
      {"an array", "p", R"(["a", "b"])", "p", R"({"contextKeys":[],"conversationStarters":[],"workflowStarters":[]})"},
      {"not JSON", "p", "{nope", "p", R"({"contextKeys":[],"conversationStarters":[],"workflowStarters":[]})"},
      {"trailing text", "p", R"({"workflowStarters": ["x"]} x)", "p",
       R"({"contextKeys":[],"conversationStarters":[],"workflowStarters":[]})"},
      {"members of any type", std::nullopt, R"({"workflowStarters": null, "conversationStarters": 3})",
       help_desk::default_system_prompt, R"({"contextKeys":[],"conversationStarters":3,"workflowStarters":null})"},
      {"prompt not UTF-8", "\xff\xfe", "{}", help_desk::default_system_prompt,
       R"({"contextKeys":[],"conversationStarters":[],"workflowStarters":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote. Without this, the case that has no prompt file would
    // find the "p" of the case before it and never reach the default.
    fs::remove_all(work / "help-desk");
    if (c.prompt_file) file("help-desk/config/system-prompt.txt", *c.prompt_file);
    file("help-desk/config/prompt-suggestions.json", c.suggestions);
    EXPECT_EQ(help_desk::load_system_prompt(), c.prompt);
    EXPECT_EQ(help_desk::load_enriched_data(), c.enriched);
  }
}

// A struct may be written as an object or as an array of its fields in order, at each level.
// Objects may have unknown members, but not missing or repeated ones; arrays must have the exact
// length.
TEST(HelpDeskSeeds, StrictReadingOfTheSeedFile) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: valid
  };
  // The second row is the pure array form, read from the outside in: config, list of
  // conversations, conversation, list of messages, message. Repeated keys need a row of their own
  // because many JSON readers silently keep the last one.
  const Case cases[] = {
      {R"({"conversations": []})", nullptr},
      {R"([[["T", [["user", "c"]]]]])", nullptr},
      {R"({"conversations": [{"title": "T", "messages": [{"role": "user", "content": "c", "x": null}]}]})", nullptr},
      {R"({"conversations": [{"title": "T", "messages": [{"role": "user"}]}]})", "missing field `content`"},
      {R"({"conversations": [{"title": "T", "title": "U", "messages": []}]})", "duplicate field `title`"},
      {R"({"conversations": [], "conversations": []})", "duplicate field `conversations`"},
      {R"({"conversations": [{"title": null, "messages": []}]})", "invalid type: null, expected a string"},
      {R"({"conversations": {}})", "invalid type: map, expected a sequence"},
      {R"({"conversations": [["T"]]})", "invalid length 1, expected struct SeedConversation with 2 elements"},
      {R"({"conversations": [["T", [], 3]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"conversations": []} [])", "parse error"},
      {R"("text")", "invalid type: string \"text\", expected struct SeedConversationsConfig"},
      {R"({})", "missing field `conversations`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = help_desk::parse_seed_conversations(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // Looks for the expected words anywhere in the message, so the parser may put other details
      // around them.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // Both forms may stand side by side in one list, and in the object form the order of the members
  // does not matter: content comes before role here.
  auto r = help_desk::parse_seed_conversations(R"([[["T", [["user", "c"], {"content": "d", "role": "system"}]]]])");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->conversations.size(), 1u);
  EXPECT_EQ(r->conversations[0].title, "T");
  ASSERT_EQ(r->conversations[0].messages.size(), 2u);
  EXPECT_EQ(r->conversations[0].messages[1].role, "system");
  EXPECT_EQ(r->conversations[0].messages[1].content, "d");
}

// A seed file that cannot be parsed counts as having no seeds, so the call succeeds and goes on to
// the knowledge file. A seed that parses but is refused by the database ends the call with an
// error instead.
TEST_F(HelpDesk, InvalidSeedFileSeedsNothingButStillRegisters) {
  file("help-desk/config/seed-conversations.json", R"({"conversations": [{"title": "T", "title": "U", "messages": []}]})");
  file("help-desk/docs/help-desk-knowledge.md", "k");
  t.sign_in();
  ASSERT_TRUE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 1);
}

// The first message of each conversation has sequence 0, so two conversations stored in the same
// millisecond would both ask for item-<ms>-0. The millisecond part must therefore move on by
// itself, ahead of the clock if need be.
TEST_F(HelpDesk, ItemIdsStayUniqueWithinOneMillisecond) {
  // Many conversations whose first messages are stored within the same millisecond.
  Json seeds = {{"conversations", Json::array()}};
  for (int i = 0; i < 60; ++i) {
    Json messages = Json::array();
    messages.push_back({{"role", "user"}, {"content", "q"}});
    messages.push_back({{"role", "assistant"}, {"content", "a"}});
    seeds["conversations"].push_back({{"title", fmt::format("C{}", i)}, {"messages", messages}});
  }
  file("help-desk/config/seed-conversations.json", dump_json(seeds));
  t.sign_in();
  auto r = t.call("create_help_desk_for_current_user");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 60);
  // 60 conversations with two messages each make 120 items, and no id may occur twice.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT item_id) FROM chat_message_items"), 120);
  // The millisecond part grows strictly in the order the items were stored.
  auto c = db::open_app_database();
  auto st = c->prepare("SELECT item_id FROM chat_message_items ORDER BY id");
  int64_t last = 0;
  while (st->step().value_or(false)) {
    std::string id = st->column_text(0);
    // Cuts out the digits between "item-", which is 5 characters long, and the last dash. In
    // item-1700000000000-1 that dash is at index 18, so 18 - 5 = 13 digits are taken.
    int64_t ms = std::stoll(id.substr(5, id.rfind('-') - 5));
    EXPECT_GT(ms, last) << id;
    last = ms;
  }
}

// Each conversation is stored together with its messages or not at all, and a failure does not
// undo the conversations before it.
TEST_F(HelpDesk, AFailingSeedLeavesNoHalfConversation) {
  // The second conversation's second message has a role that the table refuses.
  file("help-desk/config/seed-conversations.json", R"({"conversations": [
    {"title": "Fine", "messages": [{"role": "user", "content": "q"}]},
    {"title": "Broken", "messages": [{"role": "user", "content": "q"}, {"role": "robot", "content": "a"}]}
  ]})");
  file("help-desk/docs/help-desk-knowledge.md", "k");
  t.sign_in();
  auto r = t.call("create_help_desk_for_current_user");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
  // SQLite's message is left open.
  EXPECT_EQ(r.error().rfind("Failed to insert message: CHECK constraint failed", 0), 0u) << r.error();
  // The conversation before stays whole; the failing one is gone with its items; no registration.
  EXPECT_EQ(text("SELECT group_concat(title) FROM conversations"), "Fine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 1);
  // Counts conversations whose stored message_count differs from the items they really have. The
  // expected 0 shows that the counter and the items were written as one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations c WHERE message_count != "
                  "(SELECT COUNT(*) FROM chat_message_items i WHERE i.conversation_id = c.id)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 0);
}

// An existing conversation would make the next call skip seeding, so a failed first seed must
// leave none behind. Only then does the corrected file get its turn.
TEST_F(HelpDesk, AFailureInTheFirstSeedCanBeRetried) {
  file("help-desk/config/seed-conversations.json",
       R"({"conversations": [{"title": "Broken", "messages": [{"role": "robot", "content": "a"}]}]})");
  t.sign_in();
  ASSERT_FALSE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  file("help-desk/config/seed-conversations.json",
       R"({"conversations": [{"title": "Fixed", "messages": [{"role": "user", "content": "a"}]}]})");
  ASSERT_TRUE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(text("SELECT title || ':' || message_count FROM conversations"), "Fixed:1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 1);
}

// The check for a user comes before the first write, so a refused call leaves no desk.
TEST_F(HelpDesk, NeedsASignedInUser) {
  auto r = t.call("create_help_desk_for_current_user");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not authenticated");
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 0);
}

// Registering works without a signed-in user and may be repeated; the row is found again by the
// hash of the canonical path.
TEST_F(HelpDesk, KnowledgeIsRegisteredOnceAndFoundWhileAvailable) {
  file("help-desk/docs/help-desk-knowledge.md", "# K");
  ASSERT_TRUE(help_desk::ensure_help_desk_docs_registered());
  ASSERT_TRUE(help_desk::ensure_help_desk_docs_registered());
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 1);
  std::string id = ids::sha256_hex(fs::canonical(work / "help-desk/docs/help-desk-knowledge.md").string());
  EXPECT_EQ(*t.call("get_help_desk_resource_ids"), Json::array({id}));

  // Attaching the same file through the pool finds the Help Desk's row.
  auto attached = t.call("add_or_get_resource", {{"filePath", "help-desk/docs/help-desk-knowledge.md"}});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ((*attached)["id"], id);
  // Registration starts the counter at 0 and repeating it adds nothing, so the 1 comes from this
  // attachment alone.
  EXPECT_EQ((*attached)["access_count"], 1);
  EXPECT_EQ((*attached)["mime_type"], "text/markdown");

  // Unavailable: not returned. A user's own available file with that name (case aside) qualifies.
  auto c = db::open_app_database();
  ASSERT_TRUE(c->execute("UPDATE resources SET is_available = 0"));
  EXPECT_EQ(*t.call("get_help_desk_resource_ids"), Json::array());
  // The name column holds just x, so the match must come from the path. The row leaves out
  // is_available and relies on the column's default to count as available.
  ASSERT_TRUE(c->execute(
      "INSERT INTO resources (id, path, name, resource_type) VALUES ('mine', '/home/u/HELP-DESK-KNOWLEDGE.MD', 'x', 'file_path')"));
  EXPECT_EQ(*t.call("get_help_desk_resource_ids"), Json::array({"mine"}));
}

// The knowledge file is the program's own: a Help Desk message takes it along, and its preview
// shows it, wherever the program runs from and whatever folders the page may read otherwise.
TEST_F(HelpDesk, KnowledgeIsReadForThePageWhateverItsFolder) {
  file("help-desk/docs/help-desk-knowledge.md", "# Knowledge");
  file("elsewhere.md", "# Not offered");
  // Stays in force until the test ends, so the reads below run with no folder opened to the page.
  quillora::testing::ScopedPageReadRule nothing_else({});
  ASSERT_TRUE(help_desk::ensure_help_desk_docs_registered());
  auto preview = t.call("read_file_content", {{"filePath", (work / "help-desk/docs/help-desk-knowledge.md").string()}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(*preview, "# Knowledge");
  // This file lies in the same working directory and is refused, which shows that the knowledge
  // file is let through on its own account and not because of a folder around it.
  auto other = t.call("read_file_content", {{"filePath", (work / "elsewhere.md").string()}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Failed to read file: " + std::string(files::outside_page_access_text));
}

// In each of these states registration reports success and writes no row, so a program without the
// documents can still start.
TEST_F(HelpDesk, RegistrationSkipsWhatIsNotThere) {
  // No docs folder, then a folder without the file, then a folder in the file's place.
  ASSERT_TRUE(help_desk::ensure_help_desk_docs_registered());
  fs::create_directories(work / "help-desk/docs");
  ASSERT_TRUE(help_desk::ensure_help_desk_docs_registered());
  // Something now exists under the expected name, so a mere existence test would accept it; a
  // directory must be skipped as well.
  fs::create_directories(work / "help-desk/docs/help-desk-knowledge.md");
  ASSERT_TRUE(help_desk::ensure_help_desk_docs_registered());
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 0);
}

TEST_F(HelpDesk, ShippedFilesAreValid) {
  // The repository's own Help Desk files: every one is read, none falls back to a default.
  cwd.reset();
  cwd.emplace(QT_SOURCE_DIR);
  auto prompt = quillora::testing::read_file(fs::path(QT_SOURCE_DIR) / help_desk::system_prompt_path);
  EXPECT_EQ(help_desk::load_system_prompt(), prompt);
  auto enriched = parse_json(help_desk::load_enriched_data());
  ASSERT_TRUE(enriched);
  // A file that fails to parse would give empty lists, so at least one starter shows that it was
  // understood.
  EXPECT_GE((*enriched)["workflowStarters"].size(), 1u);
  EXPECT_GE((*enriched)["conversationStarters"].size(), 1u);
  // Parsed directly because creating the desk would hide a broken seed file: it would succeed with
  // no conversations.
  auto seeds = help_desk::parse_seed_conversations(
      quillora::testing::read_file(fs::path(QT_SOURCE_DIR) / help_desk::seed_conversations_path));
  ASSERT_TRUE(seeds) << seeds.error();
  EXPECT_GE(seeds->conversations.size(), 1u);

  t.sign_in();
  ASSERT_TRUE(t.call("create_help_desk_for_current_user"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), static_cast<int64_t>(seeds->conversations.size()));
  EXPECT_EQ(t.call("get_help_desk_resource_ids")->size(), 1u);
}
