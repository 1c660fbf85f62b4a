// How the web processes' script engine compiles the pages' code. Past its interpreter and its first
// compiler, the engine has optimizing compilers for code that runs hot for long. The program's pages
// run in short bursts (a click, a list's pieces, an answer drawn in slices), which the first two
// tiers serve as fast; the optimizing compiler's threads, code and working memory cost a web
// process 2 to 4 MiB of its own all the same. The engine reads its settings from the environment
// a web process starts with.
#pragma once

#include <string>
#include <vector>

#include "shell/environment_settings.hpp"

namespace quillora::shell {

inline constexpr EnvironmentSetting kScriptEngineEnvironment[] = {{"JSC_useDFGJIT", "0"}};

// Sets each of those settings that the environment does not have yet (a value the user set is
// kept); the names of the settings it set. Called while the process has a single thread, before the
// first web process starts.
inline std::vector<std::string> leave_out_optimizing_compilers() { return set_missing(kScriptEngineEnvironment); }

}  // namespace quillora::shell
