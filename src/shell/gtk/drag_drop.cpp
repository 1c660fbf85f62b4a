// Files dragged onto a window are reported to its page as events instead of reaching the web view
// as a browser drop: "window://drag-enter", "window://drag-over", "window://drag-drop" (with the
// dropped paths) and "window://drag-leave".
#include "shell/bridge_protocol.hpp"
#include "shell/gtk/core_glue.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/drag_drop.hpp"

namespace quillora::shell::gtk {

namespace {
struct DropState {
  Desktop* desktop;
  std::string label;
  bool inside = false;
  bool leave_pending = false;
  int x = 0, y = 0;
};

Json position(GtkWidget* w, int x, int y) {
  int scale = gtk_widget_get_scale_factor(w);
  Json p = Json::object();
  p["x"] = x * scale;
  p["y"] = y * scale;
  return p;
}

void send(DropState* s, const char* name, Json payload) {
  s->desktop->emit_to(s->label, name, payload);
}

gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  s->x = x, s->y = y;
  s->leave_pending = false;
  Json payload = Json::object();
  payload["position"] = position(w, x, y);
  if (!s->inside) {
    s->inside = true;
    Json enter = Json::object();
    enter["paths"] = Json::array();
    enter["position"] = payload["position"];
    send(s, "window://drag-enter", enter);
  } else {
    send(s, "window://drag-over", payload);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* w, GdkDragContext*, guint, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  // GTK sends a leave just before a drop as well: the leave is reported only when no drop follows.
  if (s->inside) {
    s->leave_pending = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer p) -> gboolean {
      auto* view = static_cast<GObject*>(p);
      auto* st = static_cast<DropState*>(g_object_get_data(view, "quillora-drop-state"));
      if (st && st->leave_pending) {
        st->leave_pending = false;
        st->inside = false;
        send(st, "window://drag-leave", nullptr);
      }
      return G_SOURCE_REMOVE;
    }, g_object_ref(w), g_object_unref);
  }
  g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  static_cast<DropState*>(data)->leave_pending = false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  gtk_drag_get_data(w, ctx, uri_list, time);
  return TRUE;
}

void on_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint, guint time,
             gpointer user) {
  auto* s = static_cast<DropState*>(user);
  Json paths = Json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        // A dropped file may be read by the page, as a file picked in the open dialog may.
        glue::allow_path(path);
        paths.push_back(lossy_utf8(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  s->inside = false;
  s->leave_pending = false;
  Json payload = Json::object();
  payload["paths"] = paths;
  payload["position"] = position(w, x, y);
  send(s, "window://drag-drop", payload);
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  g_signal_stop_emission_by_name(w, "drag-data-received");
}
}  // namespace

void route_file_drops_to_page(Desktop& d, const std::string& label, WebKitWebView* view) {
  auto* state = new DropState{&d, label};
  g_object_set_data_full(G_OBJECT(view), "quillora-drop-state", state,
                         [](gpointer p) { delete static_cast<DropState*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace quillora::shell::gtk
