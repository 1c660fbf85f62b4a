#pragma once
// Opens a file or URL with its default program: xdg-open (or the program named by QUILLORA_OPENER)
// with the path or URL as its one argument, never through a shell.
#include <chrono>
#include <string>

#include "runtime/result.hpp"

namespace quillora::opener {

Status open_with_default(const std::string& path_or_url);

// How long open_and_confirm waits for the opener's answer: a browser that is running takes the
// address and the opener returns at once; one it has to start may keep the opener until it ends.
inline constexpr std::chrono::milliseconds opener_settle_time{5'000};

// Opens as above and waits for the opener's exit status (up to `settle`), so that an opener that
// finds nothing to open with fails here: "<program> ended with status N". An opener still running
// after `settle` has started the handler, which counts as opened.
Status open_and_confirm(const std::string& path_or_url, std::chrono::milliseconds settle = opener_settle_time);

}  // namespace quillora::opener
