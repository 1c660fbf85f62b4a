/*
 * Checks the steps between a server's configuration and its child process: the package name rule,
 * the environment rule, the builder that makes a program, arguments, environment and folder from a
 * stdio configuration, and the spawn itself. The first two tests call the validators directly; the
 * fixture's tests reach them through build_stdio_command, where their texts return behind a prefix
 * naming the stage, and the last one goes through a whole client connect. The fixture sets
 * QUILLORA_NODE_RUNTIME_DIR for the whole process, so its tests cannot share a process in
 * parallel. Most error texts are compared in full, so rewording one means changing it here too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/client.hpp"
#include "mcp/security.hpp"
#include "mcp/transport.hpp"
#include "mcp_support.hpp"
#include "support/temp_home.hpp"

namespace qt = quillora::testing;
using namespace quillora;
using namespace quillora::mcp;
namespace fs = std::filesystem;

namespace {
// Shared by the direct validator test and by Refusals, which expects the same text after "Security
// validation failed: ".
const std::string kFormat =
    "Invalid NPM package name format. Use lowercase letters, numbers, hyphens, underscores, and dots. Scoped packages "
    "should be in format @scope/package-name";
// The character goes in unescaped: for "x\ny" the expected message holds a real line break between
// the quotes.
std::string invalid_char(char c) {
  return std::string("Package name contains invalid character '") + c +
         "'. Only letters, numbers, @, /, -, and _ are allowed.";
}
}  // namespace

TEST(McpSecurity, PackageNames) {
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  // The pair of 214 and 215 letters marks the longest accepted name. "a|b;c" expects ';' although
  // '|' stands earlier, so the character reported is not simply the first bad one in the name. A
  // version suffix such as "@1.0.0" is refused, and blanks alone count as empty.
  std::vector<Case> cases = {
      {"@scope/pkg-name", std::nullopt},
      {"my.pkg_1", std::nullopt},
      {std::string(214, 'a'), std::nullopt},
      {std::string(215, 'a'), kFormat},
      {"MyPkg", kFormat},
      {"@Scope/pkg", kFormat},
      {"pkg@1.0.0", kFormat},
      {"-pkg", kFormat},
      {"a b", kFormat},
      {"@scope/a/b", kFormat},
      {"@scope", kFormat},
      {"@/x", kFormat},
      {"   ", "Package name cannot be empty"},
      {"", "Package name cannot be empty"},
      {"a..b", "Package name cannot contain directory traversal patterns (..)"},
      {"/abs", "Package name cannot start with path separators"},
      {"a|b;c", invalid_char(';')},
      {"x~y", invalid_char('~')},
      {"x\ny", invalid_char('\n')},
  };
  for (const auto& c : cases) {
    auto r = validate_npm_package_name(c.name);
    // gtest evaluates the streamed text only on failure, so r.error() is read only when r holds an
    // error. The other branch maps an unexpected success to "accepted" for the same reason.
    if (!c.error) EXPECT_TRUE(r) << c.name << ": " << r.error();
    else EXPECT_EQ(r ? std::string("accepted") : r.error(), *c.error) << c.name;
  }
}

TEST(McpSecurity, EnvironmentVariables) {
  // These three tails start with the quote that closes the variable's name; each case puts
  // "Environment variable 'NAME" in front.
  const std::string not_allowed = "' is not allowed for security reasons. This variable could be used to hijack program execution.";
  const std::string blocked = "' is blocked. Variables starting with LD_ or DYLD_ can affect dynamic linking.";
  const std::string shell = "' contains shell metacharacters in its value. This could be used for command injection.";
  struct Case {
    std::string name, value;
    std::optional<std::string> error;
  };
  // The expected texts also fix which rule wins: LD_PRELOAD gets the text for listed names
  // although it has the LD_ prefix too, while LD_FOO gets the prefix text. Case matters (PATH is
  // refused, path passes), and a plain $HOME passes where $(x) and ${X} do not. The NUL name needs
  // its explicit length, since the literal alone would end at "A"; the message shows the NUL as a
  // backslash and a 0.
  std::vector<Case> cases = {
      {"PATH", "x", "Environment variable 'PATH" + not_allowed},
      {"NODE_OPTIONS", "x", "Environment variable 'NODE_OPTIONS" + not_allowed},
      {"LD_PRELOAD", "x", "Environment variable 'LD_PRELOAD" + not_allowed},
      {"LD_FOO", "x", "Environment variable 'LD_FOO" + blocked},
      {"DYLD_X", "x", "Environment variable 'DYLD_X" + blocked},
      {"A(B", "x", "Environment variable name 'A(B' contains invalid characters"},
      {"K", "a;b", "Environment variable 'K" + shell},
      {"K", "$(x)", "Environment variable 'K" + shell},
      {"K", "${X}", "Environment variable 'K" + shell},
      {"K", "a\nb", "Environment variable 'K' contains newline characters which could break parsing"},
      // "=" or NUL in a name would make the assignment another variable of the child.
      {"NODE_OPTIONS=--require /tmp/x.js --title", "x",
       "Environment variable name 'NODE_OPTIONS=--require /tmp/x.js --title' contains invalid characters"},
      {"A=", "x", "Environment variable name 'A=' contains invalid characters"},
      {std::string("A\0B", 3), "x", "Environment variable name 'A\\0B' contains invalid characters"},
      {"", "x", "Environment variable name cannot be empty"},
      {"K", "$HOME", std::nullopt},
      {"path", "x = y ü", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_env_vars({{c.name, c.value}});
    if (!c.error) EXPECT_TRUE(r) << c.name;
    else EXPECT_EQ(r ? std::string("accepted") : r.error(), *c.error) << c.name;
    // A refusal must not repeat the value, which may be a secret. One-letter values are left out
    // because "x" occurs in the messages anyway, as in "execution".
    if (!r && c.value.size() > 1) {
      EXPECT_EQ(r.error().find(c.value), std::string::npos) << "value shown: " << c.name;
    }
  }
  EXPECT_TRUE(validate_env_vars({}));
}

// gtest builds a new fixture for each test, so home exists before SetUp runs and no test sees
// another's folders. TearDown also clears the changed runtime folder that Refusals leaves set.
class LaunchBuilder : public ::testing::Test {
 protected:
  void SetUp() override { qt::use_built_node_runtime(); }
  void TearDown() override { unsetenv("QUILLORA_NODE_RUNTIME_DIR"); }
  MCPServerConfig config(std::string command, std::vector<std::string> args, TextMap env = {}) {
    MCPServerConfig c;
    c.name = "s";
    c.command = std::move(command);
    c.args = std::move(args);
    c.env = std::move(env);
    return c;
  }
  // Scans to the end instead of stopping at the first match, because the list may hold a name
  // twice: with NODE_ENV as "production" and later "development" it returns "development". None
  // means the name is absent.
  static std::optional<std::string> last_value(const process::Command& c, const std::string& name) {
    std::optional<std::string> v;
    for (const auto& [k, val] : c.env)
      if (k == name) v = val;
    return v;
  }
  qt::TempHome home;
};

TEST_F(LaunchBuilder, CommandLinesAndEnvironment) {
  const std::string runtime = qt::node_runtime_dir();
  auto npx = build_stdio_command(config("npx", {"-y", "@modelcontextprotocol/server-memory"}, {{"NODE_ENV", "development"}}));
  ASSERT_TRUE(npx) << npx.error();
  EXPECT_EQ(npx->program, runtime + "/bin/node");
  EXPECT_EQ(npx->args, (std::vector<std::string>{runtime + "/lib/node_modules/npm/bin/npx-cli.js", "-y",
                                                 "@modelcontextprotocol/server-memory"}));
  const std::string base = (home.root() / ".local/share/Quillora Tallisen").string();
  // The order matters as well as the values, since the comparison is by position. A variable added
  // to this block also shifts the fixed indexes 9 to 11 below.
  std::vector<std::pair<std::string, std::string>> expected_head = {
      {"npm_config_cache", base + "/npm-cache"},   {"npm_config_prefix", base + "/npm-global"},
      {"npm_config_userconfig", base + "/npmrc"},  {"npm_config_globalconfig", "/dev/null"},
      {"npm_config_yes", "true"},                  {"npm_config_update_notifier", "false"},
      {"npm_config_progress", "false"},            {"npm_config_loglevel", "warn"},
      {"NODE_ENV", "production"}};
  // Nine leading entries plus PATH, HOME and USER make 12; stopping here on a shorter list keeps
  // the indexing below within bounds.
  ASSERT_GE(npx->env.size(), expected_head.size() + 3);
  EXPECT_EQ(std::vector(npx->env.begin(), npx->env.begin() + 9), expected_head);
  EXPECT_EQ(npx->env[9].first, "PATH");
  // The runtime's own bin folder comes first, so a lookup of node through PATH finds the bundled
  // one before any other.
  EXPECT_TRUE(npx->env[9].second.starts_with(runtime + "/bin:"));
  EXPECT_EQ(npx->env[10], (std::pair<std::string, std::string>{"HOME", home.root().string()}));
  EXPECT_EQ(npx->env[11].first, "USER");
  EXPECT_EQ(last_value(*npx, "NODE_ENV"), "development");  // the server's own variables come last
  EXPECT_EQ(npx->working_dir, home.root().string());        // no working folder given: the home folder
  EXPECT_TRUE(fs::is_directory(home.root() / ".mcp"));

  auto node = build_stdio_command(config("node", {"server.js", "--flag"}));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->program, runtime + "/bin/node");
  EXPECT_EQ(node->args, (std::vector<std::string>{"server.js", "--flag"}));

  auto npm = build_stdio_command(config("npm", {"exec", "x"}));
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->args.front(), runtime + "/lib/node_modules/npm/bin/npm-cli.js");

  // An empty folder differs from an unset one: unset gives the home folder, as above, "" gives the
  // command no folder at all, and a path is passed on unchanged.
  auto in_cwd = config("node", {});
  in_cwd.working_dir = "";
  EXPECT_FALSE(build_stdio_command(in_cwd)->working_dir.has_value());
  in_cwd.working_dir = "/srv/x";
  EXPECT_EQ(build_stdio_command(in_cwd)->working_dir, "/srv/x");

  // npx with "-y" alone or nothing launches without a package check.
  EXPECT_TRUE(build_stdio_command(config("npx", {"-y"})));
  EXPECT_TRUE(build_stdio_command(config("npx", {})));
}

TEST_F(LaunchBuilder, Refusals) {
  const std::string unsupported_tail =
      "' is not supported. Only NPM packages can be used as MCP servers. Please use 'npx' to run NPM-based MCP servers.";
  struct Case {
    MCPServerConfig config;
    std::string error;
  };
  auto no_command = config("npx", {});
  no_command.command.reset();
  // "NPX" shows that the command is matched by case. With "--yes" the name checked is the argument
  // after the flag, just as with "-y".
  std::vector<Case> cases = {
      {no_command, "Stdio transport requires command"},
      {config("NPX", {}), "Command 'NPX" + unsupported_tail},
      {config("cmd", {}), "Command 'cmd" + unsupported_tail},
      {config("npx", {"--yes", "valid-name"}), "Security validation failed: " + kFormat},
      {config("npx", {"-y", "a;b"}), "Security validation failed: " + invalid_char(';')},
      {config("node", {}, {{"LD_FOO", "1"}}),
       "Environment validation failed: Environment variable 'LD_FOO' is blocked. Variables starting with LD_ or DYLD_ "
       "can affect dynamic linking."},
  };
  for (const auto& c : cases) {
    auto r = build_stdio_command(c.config);
    EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(home.root() / ".mcp"));  // made before the checks refused

  // Points at a folder that was not created, replacing the value from SetUp. It comes after the
  // loop because the cases above are meant to run with the built runtime in place.
  setenv("QUILLORA_NODE_RUNTIME_DIR", (home.root() / "no-runtime").c_str(), 1);
  auto missing = build_stdio_command(config("node", {}));
  EXPECT_EQ(missing.error(), "Bundled Node.js not found. This application requires bundled Node.js to run MCP servers.");
}

// A name that holds "=" once reached the child as a variable of its own (NODE_OPTIONS loading a
// file of the caller's choice); it is refused at launch, and the launcher below refuses it too.
TEST_F(LaunchBuilder, EnvironmentNamesCannotSmuggleVariables) {
  const fs::path marker = home.root() / "loaded";
  const fs::path script = home.root() / "inject.js";
  // Dumping the path as JSON gives a quoted, escaped JavaScript string. The temporary stream
  // closes at the end of this statement, so the script is complete on disk before the client
  // connects.
  std::ofstream(script) << "require('fs').writeFileSync(" << Json(marker.string()).dump() << ", 'yes');\n";
  // Joined with its value "t", this name would read NODE_OPTIONS=--require <script> --title=t: the
  // first "=" ends the real name, and "--title" takes up the one added by the join.
  const std::string name = "NODE_OPTIONS=--require " + script.string() + " --title";
  MCPClient client(qt::fixture_config("inject", {{name, "t"}}));
  auto r = qt::run_task(client.connect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to establish stdio connection: Environment validation failed: Environment variable name '" +
                           name + "' contains invalid characters");
  // The script writes this file as soon as node loads it, so its absence shows that the script
  // never ran, beyond what the error text says.
  EXPECT_FALSE(fs::exists(marker));
  // Calls spawn directly, with no validator in front, so the launcher's own check has to refuse a
  // name with "=", an empty one and one with a NUL.
  for (const std::string& bad : {std::string("A=B"), std::string(), std::string("A\0B", 3)}) {
    auto child = process::ChildProcess::spawn({"/bin/true", {}, {{bad, "x"}}, std::nullopt});
    ASSERT_FALSE(child) << bad;
    EXPECT_TRUE(child.error().starts_with("cannot start the program: an environment variable name cannot"))
        << child.error();
  }
}
