#pragma once
// The page's file commands ("plugin:fs|..."), all inside the file scope and all for reading,
// except creating folders. Every command opens its path through scoped_open, which checks the
// object actually opened against the scope.
//
// Files opened with "open" and line readers of "read_text_file_lines" are resources named by a
// number (`rid`) until they are read to their end (line readers) or the program ends; watches
// until "unwatch".
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::shell::file_plugin {

// The most a single read may return (whole files, one "read", one line).
inline constexpr uint64_t max_read_bytes = 64ull * 1024 * 1024;
// How many files, line readers and watches may be open at once.
inline constexpr size_t max_resources = 256;
// The event a watch sends: {"rid": <watch>, "kind": "create"|"modify"|"remove"|"rename"|"access",
// "paths": [<path>]}.
inline constexpr const char* watch_event = "fs-watch";

using Emit = std::function<void(std::string_view event, const Json& payload)>;

// What a file command does with the call's arguments. It takes the command's name too (some
// commands share one function; argument errors name it); `emit` carries watch events (may be
// empty when nobody listens).
using CommandFn = Result<Json> (*)(std::string_view name, const Json& args, const Emit& emit);

// One file command: its name ("read_file", "open", ...) and what it does.
struct Command {
  std::string_view name;
  CommandFn run;
};

// Every file command.
std::span<const Command> commands();
// What a name that is no file command answers: "unsupported file command: <name>".
Result<Json> unsupported_command(std::string_view name, const Json& args, const Emit& emit);

// Closes every resource (the watches' threads end first).
void close_all();

}  // namespace quillora::shell::file_plugin
