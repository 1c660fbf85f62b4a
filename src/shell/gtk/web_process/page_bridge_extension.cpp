// The page bridge's half inside the web process. Each page of the program gets, before its own
// scripts run, window.__QUILLORA__ built over a native bridge object that only the bridge script
// sees: `post(text, reply)` sends the call to the window as a user message, and the window's
// reply (the answer text, inline or in a sealed memory file) becomes the page's value in one
// step (JSON to value in the page's own context), with no string copy on the page's heap. A call
// posted with `inPieces` may instead get a long list in pieces that the page takes as it likes.
// Events from the window arrive the same way and go to the bridge script's `onevent`. Once a
// document has loaded and painted its first frames, the window hears of it (a "painted" message).
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/list_pieces.hpp"
#include "shell/page_channel.hpp"
#include "shell/sealed_text.hpp"

namespace {

namespace channel = quillora::shell::channel;
namespace wire = quillora::shell::page;

std::string g_page_script;
WebKitWebExtension* g_extension = nullptr;

// The bridge object of a page's current document (replaced when the window object is cleared).
struct PageState {
  JSCValue* bridge = nullptr;
};

void clear_bridge(PageState* s) {
  if (s->bridge) g_object_unref(s->bridge);
  s->bridge = nullptr;
}

// The descriptor of a message whose text travels in a sealed memory file (a duplicate, ours to
// close), or -1.
int message_fd(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_HANDLE)) return -1;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  gint32 index = g_variant_get_handle(params);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) return -1;
  return g_unix_fd_list_get(fds, index, nullptr);
}

// glibc keeps the pages its heap has freed: they go back to the system `ms` after a page's start
// (its first frames) and after a large answer has been turned into the page's values. Requests
// made while one is due give memory back once, at the latest of their times.
void give_back_free_memory_after(guint ms) {
  static guint pending = 0;
  static gint64 due = 0;
  const gint64 when = g_get_monotonic_time() + gint64{ms} * 1000;
  if (pending && when <= due) return;
  if (pending) g_source_remove(pending);
  due = when;
  pending = g_timeout_add(ms, [](gpointer) -> gboolean {
    pending = 0;
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}
constexpr size_t kLargeAnswerBytes = 1u << 20;
void answer_read(std::string_view text) {
  if (text.size() >= kLargeAnswerBytes) give_back_free_memory_after(100);
}

// A value from JSON text in `context`, or null (the context keeps no exception of it).
JSCValue* value_from_json(JSCContext* context, const char* text) {
  JSCValue* value = jsc_value_new_from_json(context, text);
  if (!value) jsc_context_clear_exception(context);
  return value;
}

// The value of an answer or event message built in `context`, or null.
JSCValue* message_value(WebKitUserMessage* message, JSCContext* context) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
    return value_from_json(context, g_variant_get_string(params, nullptr));
  int fd = message_fd(message);
  if (fd < 0) return nullptr;
  JSCValue* value = nullptr;
  {
    quillora::shell::SealedView view(fd);
    if (view.c_str()) value = value_from_json(context, view.c_str());
    answer_read(view.text());
  }
  close(fd);
  return value;
}

// A long list answer that the page takes piece by piece: `count` is how many items the list has,
// `newest()` the list of its last items, `read(from, to)` the list of its items [from, to)
// (undefined when that is no part of the list, or the text cannot be read). The mapped text and
// what was found in it go once every item has been given (or with the functions, if the page
// drops them before).
struct Pieces {
  std::unique_ptr<quillora::shell::SealedView> view;
  std::optional<quillora::shell::ListAnswer> list;  // while `view` is there
};

JSCValue* range_value(Pieces& p, std::optional<quillora::shell::ListAnswer::Range> range) {
  JSCContext* context = jsc_context_get_current();
  JSCValue* value = nullptr;
  if (range) {
    std::string text;
    text.reserve(range->end - range->begin + 3);
    text += '[';
    text.append(p.view->text().substr(range->begin, range->end - range->begin));
    text += ']';
    value = value_from_json(context, text.c_str());
  }
  if (p.list && p.list->done()) {
    answer_read(p.view->text());
    p.list.reset();
    p.view.reset();
  }
  return value ? value : jsc_value_new_undefined(context);
}

JSCValue* newest_piece(gpointer data) {
  auto* p = static_cast<Pieces*>(data);
  return range_value(*p, p->list ? std::optional(p->list->newest()) : std::nullopt);
}

// A position in the list from the page's number: a whole number from 0 to the list's length.
std::optional<size_t> list_index(double n, size_t count) {
  if (!(n >= 0 && n <= static_cast<double>(count)) || n != static_cast<double>(static_cast<size_t>(n)))
    return std::nullopt;
  return static_cast<size_t>(n);
}

JSCValue* read_piece(double from, double to, gpointer data) {
  auto* p = static_cast<Pieces*>(data);
  if (!p->list) return range_value(*p, std::nullopt);
  auto begin = list_index(from, p->list->count()), end = list_index(to, p->list->count());
  return range_value(*p, begin && end ? p->list->items(*begin, *end) : std::nullopt);
}

// {ok: true, count, newest, read} over a long list answer.
JSCValue* pieces_value(JSCContext* context, std::unique_ptr<quillora::shell::SealedView> view,
                       quillora::shell::ListAnswer list) {
  const double count = static_cast<double>(list.count());
  // Both functions share the pieces; the second one to go takes them along.
  auto pieces = std::shared_ptr<Pieces>(new Pieces{std::move(view), std::move(list)});
  auto share = [&] { return static_cast<gpointer>(new std::shared_ptr<Pieces>(pieces)); };
  auto unshare = [](gpointer p) { delete static_cast<std::shared_ptr<Pieces>*>(p); };
  JSCValue* answer = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* members[] = {
      jsc_value_new_boolean(context, TRUE),
      jsc_value_new_number(context, count),
      jsc_value_new_function(context, wire::pieces_newest, G_CALLBACK(+[](gpointer d) {
        return newest_piece(static_cast<std::shared_ptr<Pieces>*>(d)->get());
      }), share(), unshare, JSC_TYPE_VALUE, 0),
      jsc_value_new_function(context, wire::pieces_read, G_CALLBACK(+[](double from, double to, gpointer d) {
        return read_piece(from, to, static_cast<std::shared_ptr<Pieces>*>(d)->get());
      }), share(), unshare, JSC_TYPE_VALUE, 2, G_TYPE_DOUBLE, G_TYPE_DOUBLE),
  };
  const char* names[] = {wire::answer_ok, wire::pieces_count, wire::pieces_newest, wire::pieces_read};
  for (size_t i = 0; i < std::size(members); ++i) {
    jsc_value_object_set_property(answer, names[i], members[i]);
    g_object_unref(members[i]);
  }
  return answer;
}

// The value of a call's answer: for a long list in a memory file, when the page asked for it,
// {ok: true, count: <number>, newest: <function>, read: <function>}; otherwise the whole answer.
// An answer whose text cannot be read fails the call.
JSCValue* answer_value(WebKitUserMessage* message, JSCContext* context, bool in_pieces) {
  JSCValue* whole = nullptr;
  int fd = in_pieces ? message_fd(message) : -1;
  if (fd < 0) {
    whole = message_value(message, context);
  } else {
    auto view = std::make_unique<quillora::shell::SealedView>(fd);
    close(fd);
    auto list = view->c_str() ? quillora::shell::ListAnswer::open(view->text()) : std::nullopt;
    if (list) return pieces_value(context, std::move(view), std::move(*list));
    if (view->c_str()) whole = value_from_json(context, view->c_str());
    answer_read(view->text());
  }
  if (whole) return whole;
  JSCValue* failed = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* ok = jsc_value_new_boolean(context, FALSE);
  JSCValue* text = jsc_value_new_string(context, "the answer could not be read");
  jsc_value_object_set_property(failed, wire::answer_ok, ok);
  jsc_value_object_set_property(failed, wire::answer_value, text);
  g_object_unref(ok);
  g_object_unref(text);
  return failed;
}

void deliver(JSCValue* function, JSCValue* value) {
  if (!function || !jsc_value_is_function(function)) return;
  JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

// Where a call's answer goes: the page's reply function, and whether it takes a long list in
// pieces.
struct Reply {
  JSCValue* function;
  bool in_pieces;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (answer) {
    JSCContext* context = jsc_value_get_context(reply->function);
    JSCValue* value = answer_value(answer, context, reply->in_pieces);
    if (value) {
      deliver(reply->function, value);
      g_object_unref(value);
    }
    g_object_unref(answer);
  }
  g_object_unref(reply->function);
  delete reply;
}

// bridge.post(text, reply[, inPieces])
void post(GPtrArray* args, gpointer data) {
  auto* page = WEBKIT_WEB_PAGE(data);
  if (args->len < 2) return;
  auto* text = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  auto* reply_fn = static_cast<JSCValue*>(g_ptr_array_index(args, 1));
  if (!jsc_value_is_string(text) || !jsc_value_is_function(reply_fn)) return;
  bool in_pieces = args->len >= 3 && jsc_value_to_boolean(static_cast<JSCValue*>(g_ptr_array_index(args, 2)));
  gchar* message = jsc_value_to_string(text);
  WebKitUserMessage* call = webkit_user_message_new(channel::call_message, g_variant_new_take_string(message));
  webkit_web_page_send_message_to_view(page, call, nullptr, on_reply,
                                       new Reply{static_cast<JSCValue*>(g_object_ref(reply_fn)), in_pieces});
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  auto* state = static_cast<PageState*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), channel::event_message) != 0) return FALSE;
  if (!state->bridge) return TRUE;
  JSCContext* context = jsc_value_get_context(state->bridge);
  JSCValue* value = message_value(message, context);
  if (value) {
    JSCValue* handler = jsc_value_object_get_property(state->bridge, wire::native_onevent);
    deliver(handler, value);
    if (handler) g_object_unref(handler);
    g_object_unref(value);
  }
  (void)page;
  return TRUE;
}

// Calls its argument, a function, two animation frames after the document's load: by then the
// frame painted first after the load has gone to the window.
constexpr const char* kAfterFirstFrames =
    "(notify) => { const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => notify()));"
    " if (document.readyState === 'complete') frames(); else addEventListener('load', frames, {once: true}); }";

// Tells the window once the frame's new document has loaded and painted, from `context`, the
// page's own script world, as the bridge is: a world of the extension's own would hold a second
// set of the window's objects for as long as the page lives.
void tell_window_when_painted(WebKitWebPage* page, JSCContext* context) {
  // The page is looked up again when the frames have come: it may be gone by then.
  JSCValue* notify = jsc_value_new_function(
      context, nullptr, G_CALLBACK(+[](gpointer id) {
        WebKitWebPage* p = g_extension ? webkit_web_extension_get_page(g_extension, *static_cast<guint64*>(id)) : nullptr;
        if (p)
          webkit_web_page_send_message_to_view(p, webkit_user_message_new(channel::painted_message, nullptr), nullptr,
                                               nullptr, nullptr);
        // What the page's start has freed by the time it is idle.
        give_back_free_memory_after(2000);
      }),
      new guint64(webkit_web_page_get_id(page)), [](gpointer id) { delete static_cast<guint64*>(id); }, G_TYPE_NONE, 0);
  JSCValue* after = jsc_context_evaluate(context, kAfterFirstFrames, -1);
  if (after) {
    deliver(after, notify);
    g_object_unref(after);
  }
  jsc_context_clear_exception(context);
  g_object_unref(notify);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "quillora-bridge"));
  if (!state) return;
  clear_bridge(state);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* bridge = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* post_fn = jsc_value_new_function_variadic(context, wire::native_post, G_CALLBACK(post), page, nullptr, G_TYPE_NONE);
  jsc_value_object_set_property(bridge, wire::native_post, post_fn);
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
  tell_window_when_painted(page, context);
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
  g_extension = extension;
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    g_page_script = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
