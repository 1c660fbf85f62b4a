#pragma once
// The windows of the program and the bridge between their pages and the core.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "commands/dispatcher.hpp"
#include "shell/gtk/core_glue.hpp"
#include "shell/call_lane.hpp"
#include "shell/sealed_text.hpp"

namespace quillora::shell::gtk {

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // null until the window's page is made (create_window)
  // The splash window's picture drawn natively above its page until the page has painted its own
  // (null once it has given way, and in every other window).
  GtkWidget* cover = nullptr;
};

class Desktop {
 public:
  struct Options {
    bool automation = false;
    // With automation: close_splashscreen from a page waits until this file exists.
    std::string handover_gate;
    // With automation: draw as the program does without it on this machine (benchmarks), instead
    // of the default drawing that the driver's screenshots need.
    bool machine_drawing = false;
  };
  // True when the views draw straight into their windows, without composition: on a machine whose
  // GL is software only, unless automation needs the composited layers for its screenshots.
  static bool draws_straight(const Options& options);
  explicit Desktop(Options options);
  ~Desktop();

  // Creates the shared web context: asset scheme, persistent storage, automation.
  Status init_web_context();
  // Maps the splash window among `specs` (when it is visible) at once with its picture drawn
  // natively, before the web context and its page exist; create_window later puts the page in it.
  void open_splash(const std::vector<WindowConfig>& specs);
  // Creates one window from its definition (or takes the one open_splash opened) and loads its
  // page.
  Status create_window(const WindowConfig& spec);
  void destroy_all_windows();

  void set_app(AppHandle app) { app_ = std::move(app); }
  const AppHandle& app() const { return app_; }

  // Window operations by label; call on the window thread.
  Window* find(std::string_view label);
  std::vector<std::string> labels() const;
  // Hands an event to the listeners of one window's page or of every page (window thread).
  void emit_to(std::string_view label, std::string_view name, const Json& payload);
  void emit_to_all(std::string_view name, const Json& payload);
  // Sends one written event message to every page (window thread).
  void deliver_text_to_all(const SealedText& text);
  // Quits the loop when the last window is gone.
  void on_window_destroyed(const std::string& label);
  // A window's page has painted its first frames: the window's native picture gives way to it.
  void on_page_painted(const std::string& label);

  void set_on_all_closed(std::function<void()> f) { on_all_closed_ = std::move(f); }

 private:
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  // Takes one call of the page (window thread) and runs it on the call lane; `reply` gets the
  // answer message's text, from any thread.
  void handle_page_message(const std::string& label, std::string_view text, std::function<void(SealedText)> reply);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                   gpointer data);
  // The top-level window of a definition, without its page: made once, and for a visible splash
  // window mapped at once.
  Window& open_window(const WindowConfig& spec);

  Options options_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, Window, std::less<>> windows_;
  AppHandle app_;
  std::function<void()> on_all_closed_;
  // The page calls of every window, in the order they came.
  std::unique_ptr<PageCallLane> calls_;
};

// The WindowHost and EventSink that the core uses, backed by the desktop.
std::shared_ptr<WindowHost> make_window_host(Desktop& d);
std::shared_ptr<EventSink> make_event_sink(Desktop& d);

// The router of the pages' plugin calls ("plugin:…"): the program's plugin table with the window
// commands of `d`. It runs on the window thread.
commands::PluginHandler window_plugin_router(Desktop& d);

}  // namespace quillora::shell::gtk
