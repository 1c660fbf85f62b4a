#pragma once
#include <string>

#include <webkit2/webkit2.h>

namespace quillora::shell::gtk {
class Desktop;
// Reports files dragged onto `view` to its page as drag-and-drop events.
void route_file_drops_to_page(Desktop& d, const std::string& label, WebKitWebView* view);
}  // namespace quillora::shell::gtk
