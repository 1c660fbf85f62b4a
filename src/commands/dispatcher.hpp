#pragma once
// The one door from the page to the native side: a fixed table of commands by name, argument
// readers with exact error texts, synchronous commands inline, asynchronous ones as tasks.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "context/app_context.hpp"
#include "serde/serde.hpp"
#include "runtime/json.hpp"
#include "runtime/json_members.hpp"
#include "runtime/json_writer.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::commands {

// What the page sent: normally a JSON value; a raw byte payload fails every JSON argument.
using Payload = std::variant<Json, std::vector<uint8_t>>;

// Writes one JSON value straight into the text that carries an answer (a long list that would
// otherwise be held whole as a JSON tree beside its text), or fails: what it wrote is then no value.
using ValueWriter = std::function<Status(JsonWriter&)>;

// One answer to a call, the same for every route (a window, the headless bridge, a test): the
// result's JSON value, or the writer of that value's JSON text, or one error text.
class Answer {
 public:
  Answer() : state_(Json()) {}
  Answer(Json value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Answer(ValueWriter writer) : state_(std::move(writer)) {}  // NOLINT(google-explicit-constructor)
  Answer(std::unexpected<std::string> error) : state_(Failure{std::move(error).error()}) {}  // NOLINT
  Answer(Result<Json> result);  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !std::holds_alternative<Failure>(state_); }
  explicit operator bool() const { return has_value(); }
  // The error text of an answer without a value.
  const std::string& error() const { return std::get<Failure>(state_).text; }
  // Whether the value comes as a writer of its text.
  bool is_written() const { return std::holds_alternative<ValueWriter>(state_); }

  // Writes the value's JSON text into `out`. A writer's failure, or an exception it throws, is
  // passed on, and what it wrote is then no value; an answer without a value fails with its error.
  Status write_value(JsonWriter& out) const;
  // The value as one JSON tree, a written value read back from its text; the error otherwise.
  Result<Json> json() &&;

 private:
  struct Failure {
    std::string text;
  };
  std::variant<Json, ValueWriter, Failure> state_;
};

struct Call {
  std::string command;
  Payload payload = Json::object();
  // Member names that the payload's text gave twice in one object (the value kept is the last).
  std::vector<RepeatedMember> repeated_members;
  std::string window = "main";
  AppHandle app;
  // Receives the call's one answer.
  std::function<void(Answer)> respond;
};

// A command's view of its call: the argument readers. Each reader's error names the key and the command.
class Invocation {
 public:
  Invocation(const Call& call) : call_(call) {}

  std::string_view command() const { return call_.command; }
  const AppHandle& app() const { return call_.app; }
  std::string_view window() const { return call_.window; }

  Result<std::string> text(std::string_view key) const { return required(key, serde::as_string); }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    return optional<std::string>(key, serde::as_string);
  }
  Result<int64_t> integer(std::string_view key) const { return required(key, serde::as_i64); }
  Result<std::optional<int64_t>> optional_integer(std::string_view key) const {
    return optional<int64_t>(key, serde::as_i64);
  }
  Result<uint32_t> u32(std::string_view key) const { return required(key, serde::as_u32); }
  Result<std::optional<uint32_t>> optional_u32(std::string_view key) const {
    return optional<uint32_t>(key, serde::as_u32);
  }
  Result<float> f32(std::string_view key) const { return required(key, serde::as_f32); }
  Result<std::optional<float>> optional_f32(std::string_view key) const { return optional<float>(key, serde::as_f32); }
  Result<bool> boolean(std::string_view key) const { return required(key, serde::as_bool); }
  // Any JSON value, null included; the key must be present.
  Result<Json> json_value(std::string_view key) const;
  Result<std::optional<Json>> optional_json(std::string_view key) const;
  // Whether the arguments name the key at all, with any value (null included).
  bool has(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const {
    return required(key, [](const Json& v) { return serde::as_list<std::string>(v, serde::as_string); });
  }
  Result<std::vector<Json>> json_list(std::string_view key) const {
    return required(key, [](const Json& v) { return serde::as_list<Json>(v, [](const Json& e) -> Result<Json> { return e; }); });
  }
  Result<std::map<std::string, std::string>> text_map(std::string_view key) const {
    return required(key, [](const Json& v) { return serde::as_map<std::string>(v, serde::as_string); });
  }
  // An optional JSON object (map text to JSON value).
  Result<std::optional<Json>> optional_json_map(std::string_view key) const {
    return optional<Json>(key, [](const Json& v) -> Result<Json> {
      if (!v.is_object()) return fail(serde::invalid_type(v, "a map"));
      return v;
    });
  }

  // A value read by a reader that gives the JSON reader's message on failure.
  template <typename F>
  auto required(std::string_view key, F reader) const -> decltype(reader(std::declval<const Json&>())) {
    using R = decltype(reader(std::declval<const Json&>()));
    QT_TRY(const Json* v, lookup(key, /*required=*/true));
    R r = reader(*v);
    if (!r) return fail(value_error(key, r.error()));
    return r;
  }
  template <typename T, typename F>
  Result<std::optional<T>> optional(std::string_view key, F reader) const {
    QT_TRY(const Json* v, lookup(key, /*required=*/false));
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = reader(*v);
    if (!r) return fail(value_error(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // The first member name given twice in the object at `key`, for readers of records with fixed
  // fields (which refuse it as "duplicate field `name`").
  std::optional<std::string> repeated_member(std::string_view key) const;

  // A managed state by type; fails when it was never registered.
  template <typename T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto s = call_.app ? call_.app->states().template get<T>() : nullptr;
    if (!s) return fail(unregistered_error(key));
    return s;
  }

  std::string value_error(std::string_view key, std::string_view message) const;

 private:
  // The key's value; null pointer for a missing optional key. Fails for bytes and missing required keys.
  Result<const Json*> lookup(std::string_view key, bool required) const;
  std::string unregistered_error(std::string_view key) const;
  const Call& call_;
};

enum class Mode { Sync, Async };

// Reads the arguments and answers: a value, a writer of the value's text, or an error.
using SyncHandler = std::function<Answer(const Invocation&)>;
using CoroutineHandler = std::function<Task<Result<Json>>(const Invocation&)>;

// A command for signed-in users only. Its arguments are read first (their errors come first, as
// for every command); then, with nobody signed in, it answers "Not authenticated" and its body does
// not run; otherwise the body runs with the signed-in user's id.
struct SignedIn {
  // The name the AuthState is asked for under (it shows only in the error of an unregistered state).
  std::string_view state_key = "state";
  // Whether the signed-in user's lock stays held until the body has answered (a sign-out waits for
  // it), or is held only for the copy of the id.
  bool held_until_answer = false;
};
// The body of a signed-in command, bound to the arguments it read.
using UserBody = std::function<Result<Json>(int64_t user_id)>;
// Reads the arguments and gives the body that runs for the signed-in user.
using SignedInHandler = std::function<Result<UserBody>(const Invocation&)>;

struct Command {
  std::string name;
  Mode mode;
  SyncHandler sync;        // Sync commands, and async commands that run as blocking work
  CoroutineHandler coro;   // async commands written as coroutines
  bool signed_in = false;  // answered only for a signed-in user (see SignedIn)
};

class CommandTable {
 public:
  void add_sync(std::string name, SyncHandler h);
  // A synchronous command for signed-in users only.
  void add_sync(std::string name, SignedIn rule, SignedInHandler h);
  // An asynchronous command whose body is plain blocking work (files, the database).
  void add_async(std::string name, SyncHandler h);
  // An asynchronous command written as a coroutine (network, waiting, cancellation).
  void add_async_coroutine(std::string name, CoroutineHandler h);
  const Command* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  void add(Command c);
  std::unordered_map<std::string_view, std::unique_ptr<Command>> commands_;
};

// The table of every command of the program.
const CommandTable& command_table();

// The not-found text of a name that is not a command.
std::string not_found_error(std::string_view command);

// Handles a call of one of the program's commands and returns true; returns false (and leaves the
// call unanswered) for any other name.
bool dispatch_command(Call& call);
// The same over another table (tests).
bool dispatch_command(Call& call, const CommandTable& table);

// Runs a plugin call ("plugin:…"); returns false (and leaves the call unanswered) when it has no
// implementation for the key.
using PluginHandler = std::function<bool(Call&)>;

// The one route of a page's call, in a window and in the headless bridge alike: a "plugin:…" key
// goes to `plugins`, any other name to the command table; a call that neither takes is answered
// with the not-found text. Every call is answered exactly once.
void route_page_call(Call& call, const PluginHandler& plugins);
// The same over another table (tests).
void route_page_call(Call& call, const PluginHandler& plugins, const CommandTable& table);

// Builds the answer of a record: a writer's JSON or null for none.
inline Result<Json> null_answer() { return Json(nullptr); }

}  // namespace quillora::commands
