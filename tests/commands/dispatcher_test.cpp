/*
 * Follows a named call from its payload to its answer. Readers on an Invocation decode the
 * arguments and word the errors, a CommandTable finds the handler by exact name, and the
 * dispatcher passes the handler's outcome to the call's respond callback. Most dispatch tests
 * build a small table of their own whose handlers show where and whether they ran; the others go
 * through TestApp and the program's own table. Synchronous answers can be checked as soon as
 * dispatch returns, while asynchronous ones have to be waited for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "account/auth_state.hpp"
#include "commands/dispatcher.hpp"
#include "support/test_app.hpp"

using namespace quillora;
using namespace quillora::commands;

namespace {
// Leaves `respond` unset: a test that dispatches the call sets it first, and one that only reads
// arguments needs none. The app may stay null as long as nothing on the call's path asks for it.
Call make_call(std::string name, Payload payload, AppHandle app = nullptr) {
  Call c;
  c.command = std::move(name);
  c.payload = std::move(payload);
  c.app = std::move(app);
  return c;
}

// Runs a reader over a payload under a command name and gives its error (or "" on success).
template <typename F>
std::string reader_error(const Json& payload, F read) {
  // The command name is fixed because the expected messages below contain it.
  Call c = make_call("get_conversation", payload);
  Invocation inv(c);
  auto r = read(inv);
  return r ? "" : r.error();
}
}  // namespace

TEST(Dispatcher, ArgumentReadersAnswerTheDecoderWording) {
  using R = std::function<Status(const Invocation&)>;
  // Each wrapper drops the value it read and passes on only the error, so readers with different
  // result types fit in one column of the table. They all read the key `id`.
  auto integer = [](const Invocation& i) -> Status { QT_TRY_VOID(i.integer("id")); return {}; };
  auto u32 = [](const Invocation& i) -> Status { QT_TRY_VOID(i.optional_u32("id")); return {}; };
  auto text = [](const Invocation& i) -> Status { QT_TRY_VOID(i.text("id")); return {}; };
  auto list = [](const Invocation& i) -> Status { QT_TRY_VOID(i.text_list("id")); return {}; };
  auto map = [](const Invocation& i) -> Status { QT_TRY_VOID(i.optional_json_map("id")); return {}; };
  auto value = [](const Invocation& i) -> Status { QT_TRY_VOID(i.json_value("id")); return {}; };
  const std::string pre = "invalid args `id` for command `get_conversation`: ";
  struct Case {
    Json payload;
    R read;
    std::string error;  // "" = accepted
  };
  // The limits are tested from both sides: 4294967295 is the largest u32 and passes, 4294967296
  // fails. The smallest i64 is written as a subtraction because its digits without the sign do not
  // fit a long long. 1e3 is refused although it is whole, since JSON parses it as floating point.
  // Null satisfies the optional reader and json_value, but json_value still needs the key to be
  // present.
  const Case cases[] = {
      {{{"id", 12}}, integer, ""},
      {{{"id", -9223372036854775807LL - 1}}, integer, ""},
      {{{"id", "12"}}, integer, pre + "invalid type: string \"12\", expected i64"},
      {{{"id", 12.5}}, integer, pre + "invalid type: floating point `12.5`, expected i64"},
      {Json::parse(R"({"id":1e3})"), integer, pre + "invalid type: floating point `1000.0`, expected i64"},
      {Json::parse(R"({"id":9223372036854775808})"), integer,
       pre + "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"id", nullptr}}, integer, pre + "invalid type: null, expected i64"},
      {Json::object(), integer, pre + "command get_conversation missing required key id"},
      {Json::array(), integer, pre + "command get_conversation missing required key id"},
      {{{"id", -1}}, u32, pre + "invalid value: integer `-1`, expected u32"},
      {{{"id", 4294967296LL}}, u32, pre + "invalid value: integer `4294967296`, expected u32"},
      {{{"id", 4294967295LL}}, u32, ""},
      {{{"id", nullptr}}, u32, ""},
      {Json::object(), u32, ""},
      {{{"id", true}}, text, pre + "invalid type: boolean `true`, expected a string"},
      {{{"id", Json::object()}}, text, pre + "invalid type: map, expected a string"},
      {{{"id", Json::array({"a", 1})}}, list, pre + "invalid type: integer `1`, expected a string"},
      {{{"id", "a"}}, list, pre + "invalid type: string \"a\", expected a sequence"},
      {{{"id", Json::array()}}, map, pre + "invalid type: sequence, expected a map"},
      {{{"id", nullptr}}, value, ""},
      {{{"desk_id", 1}}, value, pre + "command get_conversation missing required key id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(reader_error(c.payload, c.read), c.error);
  }
}

TEST(Dispatcher, BytePayloadAndUnregisteredStateNameKeyAndCommand) {
  // A byte vector in place of a Json value makes this a raw-bytes call, which has no keys to look
  // up.
  Call c = make_call("vault_get_credential", std::vector<uint8_t>{1, 2});
  Invocation inv(c);
  auto t = inv.text("vaultId");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "invalid args `vaultId` for command `vault_get_credential`: the call carried raw bytes instead of a JSON value");
  // Optional covers a missing or null key, not a payload of the wrong kind, so this is an error
  // and not an empty value.
  auto o = inv.optional_text("x");
  ASSERT_FALSE(o);

  quillora::testing::TempHome home;
  // A bare context on which this test registers no AuthState, so the lookup has to fail with an
  // error that names both the argument and the command.
  auto app = std::make_shared<AppContext>(Runtime::global(), nullptr);
  Call c2 = make_call("logout", Json::object(), app);
  Invocation inv2(c2);
  auto s = inv2.state<account::AuthState>("state");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("`state` for command `logout`"), std::string::npos);
  EXPECT_NE(s.error().find("registered"), std::string::npos);
}

TEST(Dispatcher, NamesMatchExactlyAndOnlyKnownNamesAreHandled) {
  quillora::testing::TestApp t;
  // Near misses of a real name: other case, a trailing space, a hyphen, a shortened form and no
  // name at all. None may be normalised into a match.
  for (const char* name : {"Get_environment", "get_environment ", "get-environment", "get_env", ""}) {
    Call c = make_call(name, Json::object(), t.app);
    bool answered = false;
    c.respond = [&](Answer) { answered = true; };
    // For an unknown name dispatch_command returns false and does not call `respond`, which leaves
    // the not-found answer to its caller. Answering here as well would give the page two answers.
    EXPECT_FALSE(dispatch_command(c)) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(not_found_error("Login"), "command Login not found");
  auto env1 = t.call("get_environment");
  // An argument the command does not know is ignored, so both calls give the same result.
  auto env2 = t.call("get_environment", Json{{"ignored", 1}});
  ASSERT_TRUE(env1);
  EXPECT_EQ(*env1, *env2);
  ASSERT_EQ(env1->size(), 3u);
  EXPECT_EQ(env1->begin().key(), "backend_url");
  EXPECT_EQ((*env1)["environment"], "dev");
}

TEST(Dispatcher, SyncRunsInlineAsyncRunsOnWorkersAndErrorsAreAnswers) {
  CommandTable table;
  // The handlers compare their own thread with this one: equal for a synchronous command,
  // different for both asynchronous kinds.
  std::thread::id caller = std::this_thread::get_id();
  table.add_sync("s", [&](const Invocation&) -> Result<Json> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    return Json(nullptr);
  });
  table.add_async("a", [&](const Invocation& inv) -> Result<Json> {
    EXPECT_NE(std::this_thread::get_id(), caller);
    QT_TRY(auto x, inv.integer("x"));
    return Json(x * 2);
  });
  // A coroutine lambda reads its captures from the lambda object, not from the coroutine frame, so
  // the handler must stay alive until its task has ended.
  table.add_async_coroutine("c", [&](const Invocation& inv) -> Task<Result<Json>> {
    EXPECT_NE(std::this_thread::get_id(), caller);
    co_return fail("own error text");
  });
  // The exception must not escape from the worker thread; it becomes an error answer that contains
  // the text "bad".
  table.add_async("boom", [](const Invocation&) -> Result<Json> { throw std::runtime_error("bad"); });

  auto run = [&](const char* name, Json payload) {
    // Shared ownership keeps the promise alive until set_value has returned on the worker, even if
    // the waiting thread wakes first and leaves this function. A second answer would make
    // set_value throw.
    auto p = std::make_shared<std::promise<Result<Json>>>();
    auto f = p->get_future();
    Call c = make_call(name, std::move(payload));
    c.respond = [p](Answer a) { p->set_value(std::move(a).json()); };
    EXPECT_TRUE(dispatch_command(c, table));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  };
  EXPECT_EQ(*run("s", Json::object()), Json(nullptr));
  EXPECT_EQ(*run("a", Json{{"x", 21}}), Json(42));
  auto bad = run("a", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `x` for command `a`: command a missing required key x");
  // An error the handler returns itself is passed on word for word, without the "invalid args"
  // prefix that the argument readers add.
  EXPECT_EQ(run("c", Json::object()).error(), "own error text");
  auto thrown = run("boom", Json::object());
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("bad"), std::string::npos);
}

TEST(Dispatcher, TheFirstFailingArgumentIsReported) {
  CommandTable table;
  bool called = false;
  table.add_sync("update_desk", [&](const Invocation& inv) -> Result<Json> {
    // QT_TRY leaves the handler at the first failure. The payload lacks `deskId` and has a number
    // for `name`, so the order of these two reads decides that `deskId` is reported and `name` is
    // never looked at.
    QT_TRY(auto desk, inv.text("deskId"));
    QT_TRY(auto name, inv.text("name"));
    called = true;
    return Json(nullptr);
  });
  Answer got;
  Call c = make_call("update_desk", Json{{"name", 5}});
  // Capturing by reference and checking right after dispatch works because a synchronous command
  // answers before dispatch_command returns.
  c.respond = [&](Answer a) { got = std::move(a); };
  dispatch_command(c, table);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("`deskId`"), std::string::npos);
  EXPECT_EQ(got.error().find("`name`"), std::string::npos);
  EXPECT_FALSE(called);
}

// The route both the windows and the headless bridge give a page's call: plugin keys to the plugin
// code (never to the table, even when it holds the name), other names to the table, and one
// not-found answer for a call that neither takes.
TEST(Dispatcher, PageCallsTakeOneRouteAndAreAnsweredOnce) {
  CommandTable table;
  table.add_sync("own", [](const Invocation&) -> Result<Json> { return Json("table"); });
  // The table holds a plugin key on purpose: the answer "table" or "plugin" then shows which side
  // took the call.
  table.add_sync("plugin:app|version", [](const Invocation&) -> Result<Json> { return Json("table"); });
  std::vector<std::string> asked;
  PluginHandler plugins = [&](Call& c) {
    asked.push_back(c.command);
    // A handler that declines must leave `respond` in place, because the router still needs it for
    // the not-found answer. One that accepts takes it and answers itself.
    if (c.command == "plugin:declines|it") return false;
    auto respond = std::move(c.respond);
    respond(Json("plugin"));
    return true;
  };
  struct Case {
    const char* name;
    bool with_plugins;
    Result<Json> expected;
  };
  // The last row has no plugin handler, and the plugin key is still not looked up in the table, so
  // the call ends as not found.
  const Case cases[] = {
      {"own", true, Json("table")},
      {"plugin:app|version", true, Json("plugin")},
      {"plugin:declines|it", true, fail("command plugin:declines|it not found")},
      {"missing", true, fail("command missing not found")},
      {"plugin:app|version", false, fail("command plugin:app|version not found")},
  };
  for (const auto& c : cases) {
    // A list and not a single value, so that a second answer to the same call would show up in its
    // size.
    std::vector<Result<Json>> answers;
    Call call = make_call(c.name, Json::object());
    call.respond = [&](Answer a) { answers.push_back(std::move(a).json()); };
    route_page_call(call, c.with_plugins ? plugins : PluginHandler{}, table);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.expected) << c.name;
  }
  // `own` and `missing` were never offered to the plugin handler, and the row without a handler
  // adds no third entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"plugin:app|version", "plugin:declines|it"}));
}

// A command that writes its answer gives every caller the same writer: its text is the value, read
// back as JSON it is the same value; its argument errors and a handler that throws are answers as
// for every command; a writer that fails or throws while it writes answers with that failure; each
// call is answered once.
TEST(Dispatcher, AWrittenAnswerIsTheSameForEveryCaller) {
  CommandTable table;
  table.add_sync("list", [](const Invocation& inv) -> Answer {
    QT_TRY(int64_t n, inv.integer("n"));
    if (n < 0) throw std::runtime_error("negative");
    // The writer runs after the handler has returned, so it captures `n` by value. A failure in
    // here therefore takes another path than the throw above, and its message has no "Command list
    // failed" prefix.
    return ValueWriter([n](JsonWriter& w) -> Status {
      if (n == 13) return fail("row 13 could not be read");
      if (n == 666) throw std::runtime_error("the writer broke");
      w.raw("[" + std::to_string(n) + "]");
      return {};
    });
  });
  struct Case {
    const char* what;
    Json args;
    std::vector<std::string> expected;
  };
  // The expected lines are in the order the callback adds them. An error from the handler gives
  // one line; a writer gives two, first from writing and then from reading as JSON. With n = 13
  // both attempts report the same row error.
  const Case cases[] = {
      {"written", {{"n", 4}}, {"written [4]", "json [4]"}},
      {"argument error", {{"n", "x"}},
       {"error invalid args `n` for command `list`: invalid type: string \"x\", expected i64"}},
      {"failing handler", {{"n", -1}}, {"error Command list failed unexpectedly: negative"}},
      {"failing writer", {{"n", 13}}, {"write failed row 13 could not be read", "error row 13 could not be read"}},
      {"throwing writer", {{"n", 666}},
       {"write failed the answer could not be written: the writer broke",
        "error the answer could not be written: the writer broke"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> answers;
    Call call = make_call("list", c.args);
    call.respond = [&](Answer a) {
      if (!a) return answers.push_back("error " + a.error());
      EXPECT_TRUE(a.is_written()) << c.what;
      std::string text;
      JsonWriter w([&](const char* p, size_t n) { text.append(p, n); });
      auto wrote = a.write_value(w);
      // Flushed before `text` is used, so that nothing the writer still holds is left out of the
      // comparison.
      w.flush();
      answers.push_back(wrote ? "written " + text : "write failed " + wrote.error());
      // json() consumes the answer, so it comes after write_value, which leaves the answer usable.
      auto tree = std::move(a).json();
      answers.push_back(tree ? "json " + dump_json(*tree) : "error " + tree.error());
    };
    // True means that the name was found, not that the command succeeded: the error rows return
    // true as well.
    ASSERT_TRUE(dispatch_command(call, table)) << c.what;
    EXPECT_EQ(answers, c.expected) << c.what;
  }
}

// The signed-in rule is the table's: the commands that carry it read their arguments first, then
// answer "Not authenticated" for nobody, and run for a signed-in user.
TEST(Dispatcher, SignedInCommandsReadTheirArgumentsFirstThenNeedAUser) {
  struct Case {
    const char* command;
    Json args;
    const char* first_key;  // the key whose absence is reported first
  };
  const Json prompt = {{"deskId", "d"}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}};
  // This has to be the complete list of commands marked as signed-in, since it is compared with
  // the table below. Marking another command means adding a row with arguments that decode in
  // full, otherwise an argument error would hide the sign-in answer.
  const Case cases[] = {
      {"create_prompt", {{"request", prompt}}, "request"},
      {"get_prompts_for_desk", {{"deskId", "d"}}, "deskId"},
      {"delete_prompt", {{"promptId", 1}}, "promptId"},
      {"update_prompt", {{"request", {{"id", 1}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}}, "request"},
      {"update_desk", {{"deskId", "d"}, {"name", "n"}, {"category", "c"}, {"description", nullptr}, {"systemPrompt", nullptr}},
       "deskId"},
      {"delete_desk", {{"deskId", "d"}}, "deskId"},
      {"get_conversations_for_desk", {{"deskId", "d"}}, "deskId"},
      {"create_conversation_for_desk", {{"deskId", "d"}}, "deskId"},
      {"create_help_desk_for_current_user", Json::object(), nullptr},
  };
  // Collected in the order names() gives and compared with a sorted list, so the check also relies
  // on names() being sorted.
  std::vector<std::string> marked;
  for (const auto& name : command_table().names())
    if (command_table().find(name)->signed_in) marked.push_back(name);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.emplace_back(c.command);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(marked, expected);

  quillora::testing::TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.first_key) {
      // Nobody is signed in yet, and still the missing key is reported, which shows that the
      // arguments are read before the user is checked.
      EXPECT_EQ(t.call(c.command, Json::object()).error(),
                fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", c.first_key,
                            c.command, c.command, c.first_key));
    }
    EXPECT_EQ(t.call(c.command, c.args).error(), "Not authenticated");
  }
  t.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto a = t.call(c.command, c.args);
    // Only the sign-in error is ruled out. A command may fail for another reason here, because the
    // test does not create the desk or prompt that the arguments name.
    if (!a) {
      EXPECT_NE(a.error(), "Not authenticated");
    }
  }
}
