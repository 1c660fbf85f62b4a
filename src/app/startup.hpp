#pragma once
// The start-up shared by the desktop program and the headless bridge.
#include <functional>
#include <memory>

#include "context/app_context.hpp"

namespace quillora::startup {

// Ignores SIGPIPE for the whole process (the first thing main does; start_core repeats it).
void ignore_broken_pipes();

// Steps before the windows: logger, start line, configuration, registry, managed states.
// The dispatcher's table is fixed at build time and needs no installing.
AppHandle start_core(std::shared_ptr<EventSink> events);

// The one-time set-up step: database, Help Desk documentation, the deep-link listener (the window
// shell passes `subscribe_deep_links`; the headless bridge has none), npm folders. An error stops
// start-up.
Status setup_app(AppContext& app, const std::function<void(AppContext&)>& subscribe_deep_links = {});

// At the end of the process: stops the MCP servers that are still connected (bounded wait).
void stop_mcp_servers(AppContext& app);

// At the end of the process: the analytics events still on their way are given a few seconds to
// be posted, so that the last moments' events are not dropped with the process.
void send_last_events();

// The windows are gone: every running chat turn stops as at the user's stop, and one that starts
// from now on stops at its first wait. Returns at once.
void stop_running_turns(AppContext& app);
// Waits until the stopped turns have stored what their stop stores (bounded wait).
void wait_for_running_turns(AppContext& app);

}  // namespace quillora::startup
