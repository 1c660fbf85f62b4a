// A bare WebKitGTK window of the main window's size with a one-line page: the yardstick for the
// program's own memory.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body><p>bare</p></body></html>", nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
