// Another program's window that offers one file to drag, as a file manager does: the end-to-end
// tests drag from it onto the program's window with the X test extension.
//   e2e_drag_source <path>
#include <gtk/gtk.h>

#include <string>

namespace {
std::string uri;

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  gchar* u = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!u) return 2;
  uri = u;
  g_free(u);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("file"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
