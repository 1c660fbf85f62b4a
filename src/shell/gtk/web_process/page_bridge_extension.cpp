// The page bridge's half inside the web process. Each page of the program gets, before its own
// scripts run, window.__QUILLORA__ built over a native bridge object that only the bridge script
// sees: `post(text, reply)` sends the call to the window as a user message, and the window's
// reply (the answer text, inline or in a sealed memory file) becomes the page's value in one
// step (JSON to value in the page's own context), with no string copy on the page's heap.
// Events from the window arrive the same way and go to the bridge script's `onevent`.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "shell/page_channel.hpp"
#include "shell/sealed_text.hpp"

namespace {

namespace channel = quillora::shell::channel;

std::string g_page_script;

// The bridge object of a page's current document (replaced when the window object is cleared).
struct PageState {
  JSCValue* bridge = nullptr;
};

void clear_bridge(PageState* s) {
  if (s->bridge) g_object_unref(s->bridge);
  s->bridge = nullptr;
}

// The value of an answer or event message built in `context`, or null.
JSCValue* message_value(WebKitUserMessage* message, JSCContext* context) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params) return nullptr;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
    return jsc_value_new_from_json(context, g_variant_get_string(params, nullptr));
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE_HANDLE)) return nullptr;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  gint32 index = g_variant_get_handle(params);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) return nullptr;
  int fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate, ours to close
  if (fd < 0) return nullptr;
  JSCValue* value = nullptr;
  {
    quillora::shell::SealedView view(fd);
    if (view.c_str()) value = jsc_value_new_from_json(context, view.c_str());
  }
  close(fd);
  return value;
}

void deliver(JSCValue* function, JSCValue* value) {
  if (!function || !jsc_value_is_function(function)) return;
  JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reply_fn = static_cast<JSCValue*>(data);
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (answer) {
    JSCContext* context = jsc_value_get_context(reply_fn);
    JSCValue* value = message_value(answer, context);
    if (value) {
      deliver(reply_fn, value);
      g_object_unref(value);
    }
    g_object_unref(answer);
  }
  g_object_unref(reply_fn);
}

// bridge.post(text, reply)
void post(GPtrArray* args, gpointer data) {
  auto* page = WEBKIT_WEB_PAGE(data);
  if (args->len < 2) return;
  auto* text = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  auto* reply_fn = static_cast<JSCValue*>(g_ptr_array_index(args, 1));
  if (!jsc_value_is_string(text) || !jsc_value_is_function(reply_fn)) return;
  gchar* message = jsc_value_to_string(text);
  WebKitUserMessage* call = webkit_user_message_new(channel::call_message, g_variant_new_take_string(message));
  webkit_web_page_send_message_to_view(page, call, nullptr, on_reply, g_object_ref(reply_fn));
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  auto* state = static_cast<PageState*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), channel::event_message) != 0) return FALSE;
  if (!state->bridge) return TRUE;
  JSCContext* context = jsc_value_get_context(state->bridge);
  JSCValue* value = message_value(message, context);
  if (value) {
    JSCValue* handler = jsc_value_object_get_property(state->bridge, "onevent");
    deliver(handler, value);
    if (handler) g_object_unref(handler);
    g_object_unref(value);
  }
  (void)page;
  return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "quillora-bridge"));
  if (!state) return;
  clear_bridge(state);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* bridge = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* post_fn = jsc_value_new_function_variadic(context, "post", G_CALLBACK(post), page, nullptr, G_TYPE_NONE);
  jsc_value_object_set_property(bridge, "post", post_fn);
  g_object_unref(post_fn);
  JSCValue* install = jsc_context_evaluate_with_source_uri(context, g_page_script.c_str(),
                                                          static_cast<gssize>(g_page_script.size()),
                                                          "quillora-app://localhost/__bridge.js", 1);
  if (install && jsc_value_is_function(install)) {
    deliver(install, bridge);
    state->bridge = bridge;
  } else {
    g_object_unref(bridge);
  }
  if (install) g_object_unref(install);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* state = new PageState();
  g_object_set_data_full(G_OBJECT(page), "quillora-bridge", state, [](gpointer p) {
    auto* s = static_cast<PageState*>(p);
    clear_bridge(s);
    delete s;
  });
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), state);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                 const GVariant* data) {
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    g_page_script = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
