// The plugin commands that need a window: window and web-view queries, dialogs, process restart
// and the updater, given to the program's plugin table; the windows' router runs on the window
// thread.
#include <cstdlib>

#include "logging/log.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/plugin_extras.hpp"
#include "shell/plugin_table.hpp"

namespace quillora::shell::gtk {

namespace {
// Answers the pages' window, web-view, dialog, restart and updater commands by attaching handlers
// to the program's plugin table. window_plugin_router fills the table and turns it into the router
// that later receives the calls. Window and web-view queries compute a Result<Json> from live GTK
// state and are answered on the spot, while dialog and updater handlers receive the call itself
// and see to its answer. GTK measures in logical pixels, so sizes and positions are multiplied by
// a scale factor before they reach size_json and position_json, which do no scaling of their own.
Json size_json(int w, int h) {
  Json j = Json::object();
  j["width"] = w;
  j["height"] = h;
  return j;
}
Json position_json(int x, int y) {
  Json j = Json::object();
  j["x"] = x;
  j["y"] = y;
  return j;
}

// Window queries of the calling window ("label" argument when given).
Result<Json> window_query(Desktop& d, const commands::Call& call, std::string_view cmd) {
  std::string label = call.window;
  // A label that is not a string is ignored, and the query then concerns the calling window.
  if (const Json* l = call_argument(call, "label"); l && l->is_string()) label = l->get<std::string>();
  // Handled before the lookup, so it succeeds even when `label` names no window.
  if (cmd == "get_all_windows") {
    Json all = Json::array();
    for (auto& l : d.labels()) all.push_back(l);
    return all;
  }
  Window* w = d.find(label);
  if (!w) return fail("window not found");
  GtkWindow* win = w->window;
  GtkWidget* widget = GTK_WIDGET(win);
  // Null until the window is realized. The state below is then 0, so the minimized, fullscreen and
  // always-on-top queries answer false.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  int scale = gtk_widget_get_scale_factor(widget);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  // GTK returns null for a window without a title; the page gets an empty string instead.
  if (cmd == "title") return Json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (cmd == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (cmd == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(win)));
  if (cmd == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(win)));
  if (cmd == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(win)));
  if (cmd == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (cmd == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (cmd == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (cmd == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (cmd == "is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(win)));
  if (cmd == "is_enabled") return Json(static_cast<bool>(gtk_widget_is_sensitive(widget)));
  // Only maximizing depends on resizability: a window of fixed size answers false for
  // is_maximizable and true for is_minimizable.
  if (cmd == "is_maximizable" || cmd == "is_minimizable") return Json(static_cast<bool>(gtk_window_get_resizable(win)) || cmd == "is_minimizable");
  if (cmd == "scale_factor") return Json(static_cast<double>(scale));
  if (cmd == "theme") return Json("light");
  // Both names give the same figures. A window of 800 by 600 at scale 2 is reported as 1600 by
  // 1200.
  if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return size_json(width * scale, height * scale);
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (cmd == "cursor_position") {
    int x = 0, y = 0;
    if (gdk) {
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
      // Measured against the root window, so the result is a place on the screen and not within
      // the window. Without a GdkWindow it stays 0, 0.
      gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(widget)), pointer, &x, &y, nullptr);
    }
    return position_json(x * scale, y * scale);
  }
  if (cmd == "current_monitor" || cmd == "primary_monitor" || cmd == "available_monitors" ||
      cmd == "monitor_from_point") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    auto monitor_json = [&](GdkMonitor* m) -> Json {
      // A missing monitor becomes JSON null, which lets the callers below pass on whatever GDK
      // returns.
      if (!m) return nullptr;
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      // Each monitor is scaled by its own factor, not the window's: a geometry of 1920 by 1080 at
      // scale 2 is reported as 3840 by 2160.
      int s = gdk_monitor_get_scale_factor(m);
      Json j = Json::object();
      const char* model = gdk_monitor_get_model(m);
      j["name"] = model ? Json(model) : Json(nullptr);
      j["size"] = size_json(r.width * s, r.height * s);
      j["position"] = position_json(r.x * s, r.y * s);
      j["scaleFactor"] = static_cast<double>(s);
      return j;
    };
    if (cmd == "available_monitors") {
      Json all = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return all;
    }
    if (cmd == "primary_monitor") {
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // Some displays name no primary monitor; the first one stands in, and null is left for a
      // display without monitors.
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      return monitor_json(m);
    }
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
  }
  if (cmd == "internal_toggle_maximize") {
    // A window of fixed size is left as it is, and the call still succeeds with null.
    if (gtk_window_get_resizable(win)) {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    }
    return Json(nullptr);
  }
  return fail("unknown window command: " + std::string(cmd));
}

Result<Json> webview_query(Desktop& d, const commands::Call& call, std::string_view cmd) {
  if (cmd == "get_all_webviews") {
    Json all = Json::array();
    // A window holds a single web view, so the window's label serves as the view's label too.
    for (auto& l : d.labels()) {
      Json j = Json::object();
      j["windowLabel"] = l;
      j["label"] = l;
      all.push_back(j);
    }
    return all;
  }
  // Unlike window_query, this reads no "label" argument: the answer concerns the calling window's
  // own view.
  Window* w = d.find(call.window);
  if (!w) return fail("window not found");
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  if (cmd == "webview_position") return position_json(0, 0);
  if (cmd == "webview_size") return size_json(a.width * scale, a.height * scale);
  if (cmd == "internal_toggle_devtools") {
#ifndef NDEBUG
    // Compiled only into builds without NDEBUG; other builds accept the command, do nothing and
    // answer null as well.
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    webkit_web_inspector_show(inspector);
#endif
    return Json(nullptr);
  }
  return fail("unknown webview command: " + std::string(cmd));
}

// Gives the declared window command its handler; a name the table does not declare as one is a
// mistake of this file, found at the first window's start.
void give(PluginTable& table, const std::string& plugin, const std::string& command, PluginCommand run) {
  if (table.give_window_handler(plugin, command, std::move(run))) return;
  // An empty command stands for the whole plugin and is logged as "*".
  LOG_ERROR("quillora_tallisen::shell::plugins", "plugin:{}|{} is no window command of the plugin table", plugin,
            command.empty() ? "*" : command);
  std::abort();
}
}  // namespace

// The handlers keep a reference to `d`, so the desktop must outlive the returned router.
commands::PluginHandler window_plugin_router(Desktop& d) {
  PluginTable table = plugin_table();
  // The empty command name hands the whole plugin to one handler, which tells the commands apart
  // by key.command.
  give(table, "window", "", [&d](commands::Call& call, const PluginKey& key) {
    answer_call(call, window_query(d, call, key.command));
  });
  give(table, "webview", "", [&d](commands::Call& call, const PluginKey& key) {
    answer_call(call, webview_query(d, call, key.command));
  });
  // No answer_call here: the dialog code takes the responder out of the call and uses it when the
  // user has chosen.
  give(table, "dialog", "",
       [&d](commands::Call& call, const PluginKey& key) { handle_dialog_call(d, call, key.command); });
  give(table, "process", "restart", [](commands::Call& call, const PluginKey&) {
    // The answer goes first, because the restart ends this process and nothing could be answered
    // after it.
    answer_call(call, Json(nullptr));
    request_restart();
  });
  give(table, "updater", "",
       [](commands::Call& call, const PluginKey& key) { handle_updater_call(call, key.command); });
  // The table is moved away here, so every handler must have been given before this line.
  return make_plugin_router(std::move(table));
}

}  // namespace quillora::shell::gtk
