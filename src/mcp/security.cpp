/*
 * Decides whether an npm package argument and a set of environment variables may go into a child
 * process. Both validators stop at the first broken rule and return its message as a failed
 * Status; an empty Status means that everything passed. The package path first looks for single
 * forbidden characters and patterns, which have messages of their own, and then applies the full
 * npm name grammar, split into whole name and part. Nothing here keeps state, so the functions can
 * be called in any order.
 */
#include "mcp/security.hpp"

#include <array>
#include <fmt/format.h>

namespace quillora::mcp {

namespace {

// In the order the package check tests them.
constexpr std::array<char, 21> kForbidden = {';', '&', '|', '`', '$', '\n', '\r', '(', ')', '{', '}',
                                             '[', ']', '<', '>', '\\', '"', '\'', '*', '?', '~'};

// Compared whole and case-sensitively, before the prefix test: LD_PRELOAD gets the message for
// this list, LD_AUDIT the one for the LD_ prefix.
constexpr std::array<std::string_view, 12> kBlockedNames = {
    "IFS",       "PATH",         "HOME",       "USER",           "SHELL",             "LOGNAME",
    "NODE_PATH", "NODE_OPTIONS", "LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES"};

// The array has no terminating NUL, so the view must be given its length.
bool has_forbidden(std::string_view s) { return s.find_first_of(std::string_view(kForbidden.data(), kForbidden.size())) != s.npos; }

// A name as an error text shows it: a NUL written as a backslash and 0, so the text stays readable.
std::string shown_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Status validate_npm_package_name(std::string_view name) {
  // Starts true, so an empty name is refused along with a blank one, and name.front() below has a
  // character to read.
  bool all_blank = true;
  for (char c : name) all_blank = all_blank && is_blank(c);
  if (all_blank) return fail("Package name cannot be empty");
  // The outer loop runs over the forbidden characters, so "a>b;c" is reported for ';', which comes
  // earlier in kForbidden, not for '>'.
  for (char c : kForbidden)
    if (name.find(c) != name.npos)
      return fail(fmt::format(
          "Package name contains invalid character '{}'. Only letters, numbers, @, /, -, and _ are allowed.", c));
  if (name.find("..") != name.npos) return fail("Package name cannot contain directory traversal patterns (..)");
  if (name.front() == '/') return fail("Package name cannot start with path separators");
  if (!is_valid_npm_name(name))
    return fail(
        "Invalid NPM package name format. Use lowercase letters, numbers, hyphens, underscores, and dots. Scoped "
        "packages should be in format @scope/package-name");
  return {};
}

bool is_valid_npm_name(std::string_view name) {
  // The limit counts the whole name, with the @, the scope and the slash.
  if (name.size() > 214) return false;
  if (!name.starts_with('@')) return is_valid_npm_name_part(name);
  // "@a/b" leaves "a/b", split into "a" and "b". "@a" has no slash and "@a/b/c" has a second one,
  // so both fail.
  std::string_view rest = name.substr(1);
  auto slash = rest.find('/');
  if (slash == rest.npos) return false;
  std::string_view scope = rest.substr(0, slash), pkg = rest.substr(slash + 1);
  if (pkg.find('/') != pkg.npos) return false;
  return is_valid_npm_name_part(scope) && is_valid_npm_name_part(pkg);
}

bool is_valid_npm_name_part(std::string_view part) {
  if (part.empty()) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // A stricter rule for the first character: "--yes" or ".x" fails here although '-' and '.' may
  // follow later.
  if (!lower_or_digit(part.front())) return false;
  for (char c : part)
    if (!(lower_or_digit(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

Status validate_env_vars(const TextMap& env) {
  for (const auto& [name, value] : env) {
    if (name.empty()) return fail("Environment variable name cannot be empty");
    for (auto blocked : kBlockedNames)
      if (name == blocked)
        return fail(fmt::format("Environment variable '{}' is not allowed for security reasons. This variable could "
                                "be used to hijack program execution.",
                                name));
    if (name.starts_with("LD_") || name.starts_with("DYLD_"))
      return fail(fmt::format(
          "Environment variable '{}' is blocked. Variables starting with LD_ or DYLD_ can affect dynamic linking.", name));
    // "=" would end the name early and make the rest another variable of the child; NUL would cut it.
    if (has_forbidden(name) || name.find_first_of(std::string_view("=\0", 2)) != name.npos)
      return fail(fmt::format("Environment variable name '{}' contains invalid characters", shown_name(name)));
    // A '$' counts only before '(' or '{': "cost$5" passes, "${HOME}" does not.
    if (value.find_first_of(";&|`") != value.npos || value.find("$(") != value.npos || value.find("${") != value.npos)
      return fail(fmt::format("Environment variable '{}' contains shell metacharacters in its value. This could be used "
                              "for command injection.",
                              name));
    if (value.find_first_of("\n\r") != value.npos)
      return fail(fmt::format("Environment variable '{}' contains newline characters which could break parsing", name));
  }
  return {};
}

std::optional<std::string> npx_package_argument(const std::vector<std::string>& args) {
  // {"-y", "pkg"} and {"pkg"} both give "pkg"; {"-y"} alone gives nothing.
  size_t at = (!args.empty() && args[0] == "-y") ? 1 : 0;
  if (at >= args.size()) return std::nullopt;
  return args[at];
}

}  // namespace quillora::mcp
