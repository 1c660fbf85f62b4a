// The yardstick of the window benchmarks: one GTK window with one WebKitGTK web view, nothing
// else. Like the program's splash window it is shown at once, before its page has loaded, and it
// draws as the program's windows draw on this machine (straight into the window, without
// composition, where GL is software only, leaving out the GL set-up as the program then does). Its
// web process's script engine is set as the program's are. The page is a trivial one with a line of
// text, so that its first content can be seen.
//
// When its page has loaded it writes "loaded <ns>" on standard output: the CLOCK_MONOTONIC time of
// the load's end, the clock the benchmarks read as std::chrono::steady_clock.
//
// With --automation it lets WebKitWebDriver drive it, as the program does under the driver: its
// web view is the session's browsing context, so that a figure of the program under the driver
// has this window under the driver beside it.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "shell/drawing_mode.hpp"
#include "shell/script_engine.hpp"

int main(int argc, char** argv) {
  const bool straight = quillora::shell::gl_is_software_only();
  if (straight) quillora::shell::leave_out_gl_set_up();
  quillora::shell::tune_script_engine();
  gtk_init(&argc, &argv);
  const bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  WebKitSettings* settings = webkit_settings_new();
  if (straight) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  if (automation) {
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "bare web view");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                                          return WEBKIT_WEB_VIEW(v);
                                        }),
                                        data);
                     }),
                     view);
  }
  g_object_unref(settings);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare web view");
  gtk_window_set_role(GTK_WINDOW(win), "bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     timespec now{};
                     clock_gettime(CLOCK_MONOTONIC, &now);
                     std::printf("loaded %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(win);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body style='margin:0;background:#fff;font:16px sans-serif'>"
                            "<h1 style='margin:40px'>A trivial page</h1></body></html>",
                            "about:blank");
  gtk_main();
  return 0;
}
