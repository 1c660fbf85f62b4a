/*
 * Builds an application context inside the test process, runs commands on it and waits for their
 * answers. The constructor registers the shared states and then prepares the database; call()
 * turns the dispatcher's callback into a returned value, and sign_in() adds a user row and makes
 * it the current user.
 */
#include "support/test_app.hpp"

#include <future>
#include <stdexcept>

#include "account/auth_state.hpp"
#include "interaction/interaction_state.hpp"
#include "config/app_config.hpp"
#include "db/database.hpp"
#include "mcp/registry.hpp"
#include "oauth/oauth_state.hpp"
#include "runtime/runtime.hpp"

namespace quillora::testing {

TestApp::TestApp() {
  app = std::make_shared<AppContext>(Runtime::global(), events);
  app->states().manage(std::make_shared<config::AppConfig>(config::AppConfig{"https://b.test/graphql", "https://w.test", "dev"}));
  app->states().manage(std::make_shared<account::AuthState>());
  app->states().manage(oauth::OAuthState::create());
  app->states().manage(mcp::MCPRegistry::create());
  app->states().manage(std::make_shared<interaction::InteractionState>());
  // The home member is constructed before this body runs, so the database is created in the
  // temporary home.
  auto c = db::initialize_database();
  if (!c) throw std::runtime_error("database: " + c.error());
}

Result<Json> TestApp::call(const std::string& cmd, Json args, const std::string& window) {
  // The callback shares ownership of the promise, so an answer that comes after the timeout still
  // has a live promise to fill.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto fut = promise->get_future();
  commands::Call c;
  c.command = cmd;
  c.payload = std::move(args);
  c.window = window;
  c.app = app;
  c.respond = [promise](commands::Answer a) { promise->set_value(std::move(a).json()); };
  if (!commands::dispatch_command(c)) return fail(commands::not_found_error(cmd));
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("no answer from " + cmd);
  return fut.get();
}

int64_t TestApp::sign_in(const std::string& email, const std::string& name) {
  auto conn = db::open_app_database();
  if (!conn) throw std::runtime_error(conn.error());
  auto r = conn->execute("INSERT INTO users (email, name) VALUES (?1, ?2)", email, name);
  if (!r) throw std::runtime_error(r.error());
  // SQLite keeps the last row id per connection, so it must be read from the one that inserted.
  int64_t id = conn->last_insert_rowid();
  app->states().get<account::AuthState>()->current_user_id.set(id);
  return id;
}

}  // namespace quillora::testing
