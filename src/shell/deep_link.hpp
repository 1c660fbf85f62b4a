#pragma once
// A second launch and the program's own links (quillora://): bring "main" to the front and tell
// the page. Links are logged without user info, query or fragment.
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"

namespace quillora::shell {

inline constexpr const char* deep_link_event = "deep-link://new-url";

// The arguments that are links of `scheme` (compared after lower-casing the scheme), in order.
std::vector<std::string> extract_deep_links(const std::vector<std::string>& args, std::string_view scheme = "quillora");

// Show, unminimise and focus the window; each step is tried, failures ignored.
void bring_to_front(WindowHost& windows, std::string_view label);

// The listener of "deep-link://new-url": `payload` is a JSON array of URL texts.
void handle_deep_link(AppContext& app, std::string_view payload);

// Raises "deep-link://new-url" for the links among `args` (to the page and to handle_deep_link).
void raise_deep_links(AppContext& app, const std::vector<std::string>& args);

// What the running program does when it is started a second time.
void on_second_instance(AppContext& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace quillora::shell
