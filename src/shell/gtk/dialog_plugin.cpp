// Native dialogs for the page: file picker (GtkFileChooserNative) and message, ask and confirm
// dialogs. Picked files join the file scope so that the page can read them.
#include "shell/gtk/core_glue.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/plugin_extras.hpp"

namespace quillora::shell::gtk {

namespace {
// Shows GTK dialogs for a page's call and answers the call once the user has closed them.
// handle_dialog_call picks open_dialog or message_dialog by command name, and both return as soon
// as the dialog is on screen. The call's responder therefore moves into a heap-allocated Pending,
// which travels as the signal's user data. The "response" handler turns the user's choice into
// JSON, responds once, then deletes the Pending and releases the dialog.
struct Pending {
  std::function<void(commands::Answer)> respond;
  bool multiple = false;
  bool directory = false;
  // Picks the form of a message dialog's answer: true or false when set, otherwise the text "Ok"
  // or "Cancel". The file chooser's handler does not read it.
  bool boolean_answer = true;
};

// A value of another type counts as missing: {"title": 5} yields the fallback, while a present but
// empty string is kept.
std::string text_or(const Json& obj, const char* key, std::string fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}
bool bool_or(const Json& obj, const char* key, bool fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback;
}

void open_dialog(Desktop& d, commands::Call& call, bool save) {
  const Json* args = std::get_if<Json>(&call.payload);
  Json options = args && args->is_object() && args->contains("options") ? (*args)["options"] : Json::object();
  // The responder must leave `call` here, because the user answers after this function has
  // returned. From now on only the response handler may free `pending`.
  auto* pending = new Pending{std::move(call.respond), bool_or(options, "multiple", false),
                              bool_or(options, "directory", false), false};
  Window* parent = d.find(call.window);
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (pending->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = text_or(options, "title", save ? "Save File" : (pending->directory ? "Open Folder" : "Open File"));
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent ? parent->window : nullptr,
                                                              action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), pending->multiple && !save);
  std::string start = text_or(options, "defaultPath", "");
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      // The new filter has a floating reference that the chooser takes over when it is added, so
      // it is not released here. An extension "png" becomes the pattern "*.png"; entries that are
      // not strings are skipped.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_or(f, "name", "").c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     // Stays null unless the user accepts, so a cancelled or closed chooser
                     // answers null rather than an error.
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The caller owns both the list and every name in it: each name is freed in
                       // the loop, the list cells after it.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       Json list = Json::array();
                       for (GSList* it = files; it; it = it->next) {
                         std::string path = static_cast<char*>(it->data);
                         // Done before the answer goes out, so the page may already read the path
                         // when it learns of it.
                         glue::allow_path(path);
                         list.push_back(path);
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       // With `multiple` even one picked file comes back as an array,
                       // ["/a/x.png"]; without it the answer is the plain string "/a/x.png".
                       if (p->multiple)
                         answer = list;
                       else if (!list.empty())
                         answer = list[0];
                     }
                     p->respond(answer);
                     delete p;
                     // A native chooser is no widget and no parent owns it; this drops the
                     // reference from gtk_file_chooser_native_new, which kept it alive while
                     // shown.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void message_dialog(Desktop& d, commands::Call& call, std::string_view cmd) {
  const Json* args = std::get_if<Json>(&call.payload);
  Json a = args ? *args : Json::object();
  std::string message = text_or(a, "message", "");
  std::string title = text_or(a, "title", glue::product_name());
  std::string kind = text_or(a, "kind", "info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  // An "ask" or "confirm" without a special kind shows the question icon; "warning" and "error"
  // keep their own.
  if (cmd != "message" && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
  Window* parent = d.find(call.window);
  // The message goes through "%s" so that a percent sign in the page's text is not read as a
  // format directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent ? parent->window : nullptr, GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (cmd == "message") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(a, "okButtonLabel", "Ok").c_str(), GTK_RESPONSE_OK);
  } else {
    std::string yes = cmd == "ask" ? "Yes" : "Ok", no = cmd == "ask" ? "No" : "Cancel";
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(a, "cancelButtonLabel", no).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(a, "okButtonLabel", yes).c_str(), GTK_RESPONSE_OK);
  }
  // "ask" and "confirm" answer with a boolean, "message" with text.
  auto* pending = new Pending{std::move(call.respond), false, false, cmd != "message"};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     // Closing the dialog by Escape or its title bar gives another response code
                     // and so counts as a refusal: false, or "Cancel".
                     bool ok = response == GTK_RESPONSE_OK;
                     p->respond(p->boolean_answer ? Json(ok) : Json(ok ? "Ok" : "Cancel"));
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}
}  // namespace

void handle_dialog_call(Desktop& d, commands::Call& call, std::string_view cmd) {
  if (cmd == "open") return open_dialog(d, call, false);
  if (cmd == "save") return open_dialog(d, call, true);
  if (cmd == "message" || cmd == "ask" || cmd == "confirm") return message_dialog(d, call, cmd);
  // An unknown command is still answered, with an error, so that its caller is not left waiting.
  auto respond = std::move(call.respond);
  respond(fail(commands::not_found_error(call.command)));
}

}  // namespace quillora::shell::gtk
