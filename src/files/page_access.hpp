#pragma once
// Which local files may be read for the page: the one rule that both a file's preview (the page's
// own file reads) and what a message takes along to the model follow. The window shell sets it to
// its file scope (the allowed folders, and the files the user picked in the file dialog or dropped
// on the window); files the program ships and offers itself (the Help Desk's knowledge files) are
// always readable.
#include <filesystem>
#include <functional>
#include <string_view>

#include "files/file_io.hpp"
#include "runtime/result.hpp"

namespace quillora::files {

// Whether a location (absolute, links resolved, as the kernel names an open file) may be read.
using PageReadRule = std::function<bool(const std::filesystem::path& location)>;

// Set once at start by the window shell. Without a rule (no window: the headless bridge, tools and
// the services' tests) every file may be read.
void set_page_read_rule(PageReadRule rule);

// A file the program itself offers to the page, readable whatever the rule; kept as it resolves now.
void offer_program_file(const std::filesystem::path& p);

// Why a file outside the rule is not read.
inline constexpr std::string_view outside_page_access_text =
    "the file is outside the folders this program may read; attach it with the file dialog or drop it on "
    "the window";

// Opens `p` as open_regular does, then checks where the opened file lies (so that a link swapped
// after a check of the name leads nowhere else): outside the rule fails with
// outside_page_access_text.
Result<Fd> open_for_page(const std::filesystem::path& p);

}  // namespace quillora::files
