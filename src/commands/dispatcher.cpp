/*
 * Carries a call from the page to its handler and the answer back. route_page_call splits plugin
 * calls from commands; dispatch_command finds the command in the table, gives its handler an
 * Invocation over the call and passes the Answer to the call's `respond`. Synchronous commands
 * finish before dispatch returns, while the others take the call over and answer from the runtime.
 * The program's table is built on first use and only read afterwards.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "account/auth_state.hpp"
#include "commands/registry.hpp"
#include "logging/log.hpp"

namespace quillora::commands {

namespace {
constexpr const char* kTarget = "quillora_tallisen::commands";
}

Answer::Answer(Result<Json> result)
    : state_(result ? decltype(state_)(std::move(*result)) : decltype(state_)(Failure{std::move(result).error()})) {}

Status Answer::write_value(JsonWriter& out) const {
  if (const Json* value = std::get_if<Json>(&state_)) {
    out.value(*value);
    return {};
  }
  if (const Failure* failure = std::get_if<Failure>(&state_)) return fail(failure->text);
  // The writer runs when the answer is consumed, outside the guard around the handler, so its
  // exceptions are turned into errors here.
  try {
    return std::get<ValueWriter>(state_)(out);
  } catch (const std::exception& e) {
    return fail(std::string("the answer could not be written: ") + e.what());
  }
}

Result<Json> Answer::json() && {
  if (auto* failure = std::get_if<Failure>(&state_)) return fail(std::move(failure->text));
  if (auto* value = std::get_if<Json>(&state_)) return std::move(*value);
  std::string text;
  {
    // The flush comes before parsing so that nothing is left in the writer, and a failed write
    // returns before its partial text could be parsed.
    JsonWriter out([&text](const char* p, size_t n) { text.append(p, n); });
    QT_TRY_VOID(write_value(out));
    out.flush();
  }
  // The program's own text: read whatever its size.
  return parse_json(text, {.max_bytes = SIZE_MAX});
}

std::string Invocation::value_error(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, message);
}

std::string Invocation::unregistered_error(std::string_view key) const {
  return fmt::format(
      "invalid args `{}` for command `{}`: the managed state must be registered before the command is used", key,
      call_.command);
}

// Bytes fail even for an optional key, while JSON that is not an object counts as having no keys.
// The pointer leads into the call's own payload, so it is good only while the call stays in place.
// A missing `deskId` in delete_desk gives: invalid args `deskId` for command `delete_desk`:
// command delete_desk missing required key deskId.
Result<const Json*> Invocation::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<std::vector<uint8_t>>(call_.payload))
    return fail(value_error(key, "the call carried raw bytes instead of a JSON value"));
  const Json& p = std::get<Json>(call_.payload);
  const Json* v = nullptr;
  if (p.is_object()) {
    auto it = p.find(key);
    if (it != p.end()) v = &*it;
  }
  if (!v && required)
    return fail(value_error(key, fmt::format("command {} missing required key {}", call_.command, key)));
  return v;
}

// Matches only the object directly under the top level: for key `item` the path is `/item`, so a
// repeat deeper inside it is not reported.
std::optional<std::string> Invocation::repeated_member(std::string_view key) const {
  const std::string object = "/" + json_pointer_token(key);
  for (const auto& r : call_.repeated_members)
    if (r.object == object) return r.name;
  return std::nullopt;
}

Result<Json> Invocation::json_value(std::string_view key) const {
  QT_TRY(const Json* v, lookup(key, true));
  return *v;
}

bool Invocation::has(std::string_view key) const {
  auto v = lookup(key, /*required=*/false);
  // Asks whether the lookup succeeded and whether it found the key, not what the value is, so null
  // counts as present. A byte payload gives false.
  return v && *v;
}

Result<std::optional<Json>> Invocation::optional_json(std::string_view key) const {
  QT_TRY(const Json* v, lookup(key, false));
  if (!v || v->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*v);
}

void CommandTable::add(Command c) {
  // The map's key is a view of the name inside the Command, so the Command sits on the heap, where
  // its address stays the same when the map grows or the table is moved.
  auto owned = std::make_unique<Command>(std::move(c));
  std::string_view key = owned->name;
  if (!commands_.emplace(key, std::move(owned)).second) {
    std::fprintf(stderr, "command registered twice: %.*s\n", static_cast<int>(key.size()), key.data());
    std::abort();
  }
}
void CommandTable::add_sync(std::string name, SyncHandler h) { add({std::move(name), Mode::Sync, std::move(h), {}}); }
void CommandTable::add_sync(std::string name, SignedIn rule, SignedInHandler h) {
  SyncHandler checked = [rule, h = std::move(h)](const Invocation& inv) -> Answer {
    QT_TRY(UserBody body, h(inv));
    QT_TRY(auto state, inv.state<account::AuthState>(rule.state_key));
    if (rule.held_until_answer) {
      auto user = state->current_user_id.lock();
      if (!*user) return fail("Not authenticated");
      return body(**user);
    }
    auto user = state->current_user_id.get();
    if (!user) return fail("Not authenticated");
    return body(*user);
  };
  Command c{std::move(name), Mode::Sync, std::move(checked), {}};
  // Only a mark on the entry; the check itself is in the wrapper above.
  c.signed_in = true;
  add(std::move(c));
}
void CommandTable::add_async(std::string name, SyncHandler h) {
  add({std::move(name), Mode::Async, std::move(h), {}});
}
void CommandTable::add_async_coroutine(std::string name, CoroutineHandler h) {
  add({std::move(name), Mode::Async, {}, std::move(h)});
}
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second.get();
}
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : commands_) out.emplace_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

std::string not_found_error(std::string_view command) { return fmt::format("command {} not found", command); }

namespace {
// What a command that threw answers, logged once.
auto unexpected_failure(const Command& cmd, const std::exception& e) {
  LOG_ERROR(kTarget, "❌ Command {} failed unexpectedly: {}", cmd.name, e.what());
  return fail(fmt::format("Command {} failed unexpectedly: {}", cmd.name, e.what()));
}

// Runs one of the command's handlers; a handler that throws answers with the failure instead.
template <typename Run>
auto run_guarded(const Command& cmd, Run&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::exception& e) {
    return unexpected_failure(cmd, e);
  }
}

void answer(Call& call, Answer a) {
  if (call.respond) call.respond(std::move(a));
}
}  // namespace

bool dispatch_command(Call& call) { return dispatch_command(call, command_table()); }

bool dispatch_command(Call& call, const CommandTable& table) {
  const Command* cmd = table.find(call.command);
  if (!cmd) return false;
  if (cmd->mode == Mode::Sync) {
    Invocation inv(call);
    answer(call, run_guarded(*cmd, [&] { return cmd->sync(inv); }));
    return true;
  }
  // The runtime is picked before the call is moved away, as the app handle goes with it.
  Runtime& rt = call.app ? call.app->runtime() : Runtime::global();
  // The task can outlive the caller, so it shares ownership of the call, and the caller's object
  // is left moved-from. The command is held as a plain pointer: the table has to live until the
  // task has ended.
  auto owned = std::make_shared<Call>(std::move(call));
  if (cmd->coro) {
    rt.spawn([owned, cmd]() -> Task<void> {
      // run_guarded would not help here: the handler returns a Task, and its exceptions arrive at
      // the co_await. The answer is sent after the try block, so a throw from `respond` cannot
      // lead to a second answer.
      Answer a;
      try {
        Invocation inv(*owned);
        a = co_await cmd->coro(inv);
      } catch (const std::exception& e) {
        a = unexpected_failure(*cmd, e);
      }
      answer(*owned, std::move(a));
    });
  } else {
    rt.run_blocking([owned, cmd] {
      Invocation inv(*owned);
      answer(*owned, run_guarded(*cmd, [&] { return cmd->sync(inv); }));
    });
  }
  return true;
}

void route_page_call(Call& call, const PluginHandler& plugins) { route_page_call(call, plugins, command_table()); }

void route_page_call(Call& call, const PluginHandler& plugins, const CommandTable& table) {
  if (call.command.starts_with("plugin:")) {
    // A plugin key that no plugin takes falls through to the not-found answer and is not looked up
    // in the command table.
    if (plugins && plugins(call)) return;
  } else if (dispatch_command(call, table)) {
    return;
  }
  auto respond = std::move(call.respond);
  if (respond) respond(fail(not_found_error(call.command)));
}

}  // namespace quillora::commands
