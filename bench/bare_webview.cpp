// The yardstick of the window benchmarks: one GTK window with one WebKitGTK web view, nothing
// else. Like the program's main window it loads its page hidden and is shown once the page has
// loaded; the page is a trivial one with a line of text, so that its first content can be seen.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare web view");
  gtk_window_set_role(GTK_WINDOW(win), "bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                     if (e == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(w));
                   }),
                   win);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body style='margin:0;background:#fff;font:16px sans-serif'>"
                            "<h1 style='margin:40px'>A trivial page</h1></body></html>",
                            "about:blank");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_realize(win);
  gtk_main();
  return 0;
}
