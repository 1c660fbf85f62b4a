// How the web processes' script engine runs the pages' code. The engine is made for pages that
// run code hot for long over large heaps: past its interpreter and its first compiler it has
// optimizing compilers, and it marks its heap with a helper thread for every core. The program's
// pages run in short bursts (a click, a list's pieces, an answer drawn in slices) over a heap of
// tens of MiB, which the first two tiers and two markers serve as fast; the optimizing compilers'
// threads, code and working memory, and the further markers' caches, cost a web process 3 to 5 MiB
// of its own all the same. The engine reads its settings from the environment a web process starts
// with.
#pragma once

#include <string>
#include <vector>

#include "shell/environment_settings.hpp"

namespace quillora::shell {

inline constexpr EnvironmentSetting kScriptEngineEnvironment[] = {{"JSC_useDFGJIT", "0"},
                                                                  {"JSC_numberOfGCMarkers", "2"}};

// Sets each of those settings that the environment does not have yet (a value the user set is
// kept); the names of the settings it set. Called while the process has a single thread, before the
// first web process starts.
inline std::vector<std::string> tune_script_engine() { return set_missing(kScriptEngineEnvironment); }

}  // namespace quillora::shell
