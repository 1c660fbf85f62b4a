// The yardstick of the start-up benchmark: one GTK window with one WebKitGTK web view showing
// about:blank, nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare web view");
  gtk_window_set_role(GTK_WINDOW(win), "bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
