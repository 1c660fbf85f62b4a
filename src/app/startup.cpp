/*
 * Brings the application up and takes it down again in steps that the program calls in order. The
 * core comes first and fills the application context with its shared states; set-up then prepares
 * the database, documentation and npm folders. The shutdown steps look their state up in that same
 * context, do nothing when it is absent, and give up with a warning after a fixed time, so a stuck
 * server or turn cannot hold the process open.
 */
#include "app/startup.hpp"

#include <chrono>
#include <csignal>
#include <future>

#include "app/setup_hooks.hpp"
#include "account/auth_state.hpp"
#include "analytics/analytics.hpp"
#include "commands/dispatcher.hpp"
#include "interaction/interaction.hpp"
#include "interaction/interaction_state.hpp"
#include "config/app_config.hpp"
#include "db/database.hpp"
#include "logging/log.hpp"
#include "mcp/npm_dirs.hpp"
#include "mcp/registry.hpp"
#include "oauth/oauth_state.hpp"
#include "runtime/runtime.hpp"

namespace quillora::startup {

namespace {
constexpr const char* kTarget = "quillora_tallisen";

// The parameters are taken by value so that the coroutine keeps registry and promise alive itself,
// even after the waiting side has given up.
Task<void> disconnect_everything(std::shared_ptr<mcp::MCPRegistry> registry, std::shared_ptr<std::promise<void>> done) {
  co_await registry->disconnect_all();
  done->set_value();
}
}

void ignore_broken_pipes() {
  // A reader of standard error or output (or a peer of a socket) that goes away must not end the
  // process: the write fails with EPIPE instead, and the log facade drops the line.
  std::signal(SIGPIPE, SIG_IGN);
}

AppHandle start_core(std::shared_ptr<EventSink> events) {
  ignore_broken_pipes();
  // Logging is configured before the first line is written, so that the start line already follows
  // the environment's settings.
  log::configure_from_environment();
  LOG_INFO(kTarget, "🚀 Starting Quillora Tallisen application");
  auto config = std::make_shared<config::AppConfig>(config::AppConfig::load());
  auto registry = mcp::MCPRegistry::create();
  auto app = std::make_shared<AppContext>(Runtime::global(), std::move(events));
  app->states().manage(config);
  app->states().manage(std::make_shared<account::AuthState>());
  app->states().manage(oauth::OAuthState::create());
  app->states().manage(registry);
  app->states().manage(std::make_shared<interaction::InteractionState>());
  (void)commands::command_table();  // build the table before the first call
  return app;
}

Status setup_app(AppContext& app, const std::function<void(AppContext&)>& subscribe_deep_links) {
  LOG_INFO(kTarget, "🗄️ Initializing database");
  {
    auto conn = db::initialize_database();
    // Of the steps here only the database can fail the set-up; the others log their errors and let
    // it continue.
    if (!conn) return fail(conn.error());
  }  // closed at once; every operation opens its own connection
  LOG_INFO(kTarget, "✅ Database initialized successfully");

  run_help_desk_registration(app);
  if (subscribe_deep_links) subscribe_deep_links(app);

  LOG_INFO(kTarget, "📦 Initializing npm directories for bundled Node.js");
  if (auto r = mcp::initialize_npm_directories(); !r) LOG_ERROR(kTarget, "Failed to initialize npm directories: {}", r.error());
  return {};
}

// Blocks the calling thread while the runtime does the disconnecting, so it must not take the
// worker that this task needs.
void stop_mcp_servers(AppContext& app) {
  auto registry = app.states().get<mcp::MCPRegistry>();
  if (!registry) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Both pointers are copied into the task: after a timeout it may still finish and set the
  // promise when this function has long returned.
  app.runtime().spawn([registry, done] { return disconnect_everything(registry, done); });
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    LOG_WARN(kTarget, "⚠️ MCP servers did not stop within 10 seconds");
}

void send_last_events() {
  // The wait ends as soon as nothing is on its way; 5 seconds is only the upper bound.
  if (!analytics::wait_for_events(std::chrono::seconds(5)))
    LOG_WARN(kTarget, "⚠️ Analytics events still on their way after 5 seconds are dropped");
}

void stop_running_turns(AppContext& app) {
  if (auto state = app.states().get<interaction::InteractionState>()) interaction::stop_all_interactions(*state);
}

// Only waits and asks nothing to stop, so stop_running_turns has to come first, or a long turn
// uses up the full 10 seconds.
void wait_for_running_turns(AppContext& app) {
  auto state = app.states().get<interaction::InteractionState>();
  if (state && !interaction::wait_for_interactions(*state, std::chrono::seconds(10)))
    LOG_WARN(kTarget, "⚠️ Running interactions did not stop within 10 seconds");
}

}  // namespace quillora::startup
