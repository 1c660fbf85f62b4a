#include "shell/gtk/desktop.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cmath>

#include "logging/log.hpp"
#include "runtime/json_writer.hpp"
#include "runtime/opener.hpp"
#include "runtime/paths.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/drawing_mode.hpp"
#include "shell/page_channel.hpp"
#include "shell/page_reply.hpp"
#include "shell/sealed_text.hpp"
#include "shell/gtk/drag_drop.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/url.hpp"

namespace quillora::shell::gtk {

namespace {
constexpr const char* kDesktopTarget = "quillora_tallisen::shell";

struct ViewTag {
  Desktop* desktop;
  std::string label;
};

// Whether GL is software only here, looked up once.
bool software_gl_only() {
  static const bool only = gl_is_software_only();
  return only;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!bridge::is_own_origin(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the program");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The part after the origin: path with query and fragment.
  std::string rest = uri.substr(std::string(bridge::own_origin).size());
  auto served = glue::serve(rest.empty() ? "/" : rest);
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* holder = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  // The same type as a header too, so that fetch() in the page sees it. No
  // Content-Security-Policy header is sent.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", served->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GdkPixbuf* icon_pixbuf() {
  static GdkPixbuf* pixbuf = [] {
    auto* rgba = new std::vector<uint8_t>(glue::window_icon_rgba());
    if (rgba->size() != 32 * 32 * 4) rgba->assign(32 * 32 * 4, 0);
    return gdk_pixbuf_new_from_data(rgba->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                    [](guchar*, gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, rgba);
  }();
  return pixbuf;
}

std::filesystem::path folder_or_temp(Result<std::filesystem::path> base, const char* sub) {
  if (base) return *base / sub;
  return std::filesystem::temp_directory_path() / paths::app_identifier / sub;
}

// The splash page's picture drawn natively on `cr` for an area of `width` by `height`: its
// background, and the logo of ten triangles (64 by 64 pixels, centred with the 32 pixels of space
// below it that the page gives it).
void paint_splash(cairo_t* cr, double width, double height, bool dark) {
  static constexpr double kTriangles[10][6] = {
      {114.65277, 0, 171.97916, 57.32639, 114.65277, 57.32639},
      {114.65277, 0, 114.65277, 57.32639, 57.32639, 57.32639},
      {57.32639, 0, 114.65277, 0, 57.32639, 57.32639},
      {57.32639, 0, 57.32639, 57.32639, 0, 57.32639},
      {0, 57.32639, 57.32639, 57.32639, 0, 114.65278},
      {57.32639, 57.32639, 57.32639, 114.65278, 0, 114.65278},
      {0, 114.65278, 57.32639, 114.65278, 57.32639, 171.97917},
      {57.32639, 114.65278, 114.65277, 114.65278, 57.32639, 171.97917},
      {114.65277, 114.65278, 114.65277, 171.97917, 57.32639, 171.97917},
      {114.65277, 114.65278, 171.97916, 114.65278, 114.65277, 171.97917},
  };
  if (dark)
    cairo_set_source_rgb(cr, 0x2B / 255.0, 0x2B / 255.0, 0x2F / 255.0);
  else
    cairo_set_source_rgb(cr, 0xED / 255.0, 0xED / 255.0, 0xED / 255.0);
  cairo_paint(cr);
  constexpr double kLogo = 64, kBelow = 32, kViewBox = 171.97917;
  cairo_translate(cr, std::floor((width - kLogo) / 2), std::floor((height - kLogo - kBelow) / 2));
  cairo_scale(cr, kLogo / kViewBox, kLogo / kViewBox);
  for (const auto& t : kTriangles) {
    cairo_move_to(cr, t[0], t[1]);
    cairo_line_to(cr, t[2], t[3]);
    cairo_line_to(cr, t[4], t[5]);
    cairo_close_path(cr);
  }
  cairo_set_source_rgb(cr, 0x69 / 255.0, 0x61 / 255.0, 0xEB / 255.0);
  cairo_fill(cr);
}

bool prefers_dark(GtkWidget* widget) {
  gboolean dark = FALSE;
  g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

gboolean draw_splash(GtkWidget* widget, cairo_t* cr, gpointer) {
  paint_splash(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
               prefers_dark(widget));
  return TRUE;
}

// The splash picture made the background of the realized window `win` of `width` by `height`: the
// display server paints it the moment the window maps, before the toolkit's first frame.
void paint_splash_background(GtkWidget* win, int width, int height) {
  GdkWindow* gdk = gtk_widget_get_window(win);
  if (!gdk || width <= 0 || height <= 0) return;
  cairo_surface_t* surface = gdk_window_create_similar_surface(gdk, CAIRO_CONTENT_COLOR, width, height);
  cairo_t* cr = cairo_create(surface);
  paint_splash(cr, width, height, prefers_dark(win));
  cairo_destroy(cr);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_pattern(gdk, pattern);
  G_GNUC_END_IGNORE_DEPRECATIONS
  cairo_pattern_destroy(pattern);
  cairo_surface_destroy(surface);
}

GtkWidget* splash_placeholder() {
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw_splash), nullptr);
  return area;
}

// The folder of the page bridge's web process extension: beside the executable, else where the
// build put it.
std::optional<std::filesystem::path> extension_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::filesystem::path> candidates;
  if (!ec) candidates.push_back(exe.parent_path() / channel::extension_folder);
#ifdef QT_WEB_EXTENSIONS_DIR
  candidates.emplace_back(QT_WEB_EXTENSIONS_DIR);
#endif
  for (const auto& c : candidates)
    if (std::filesystem::is_regular_file(c / channel::extension_file, ec)) return c;
  return std::nullopt;
}
}  // namespace

Desktop::Desktop(Options options)
    : options_(options),
      calls_(std::make_unique<PageCallLane>(post_to_window_thread, window_plugin_router(*this))) {}

Desktop::~Desktop() = default;

Status Desktop::init_web_context() {
  if (software_gl_only()) LOG_INFO(kDesktopTarget, "No graphics device: the windows draw without composition");
  // Local storage, IndexedDB and the cache live in the application's own folders.
  // Each folder is made 0700 whatever the umask.
  auto data = folder_or_temp(paths::ensure_app_data_dir(), "webview");
  auto cache = folder_or_temp(paths::cache_dir(), "webview");
  for (const auto& folder : {data, cache})
    if (auto made = paths::ensure_private_dir(folder); !made) LOG_WARN(kDesktopTarget, "{}", made.error());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Every page reaches the program through the bridge's extension in its web process.
  auto extensions = extension_folder();
  if (!extensions)
    return fail(std::string("the page bridge's web process extension ") + channel::extension_file +
                " is missing beside the program");
  webkit_web_context_set_web_extensions_directory(context_, extensions->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                 g_variant_new_string(bridge::page_script().c_str()));
  webkit_web_context_register_uri_scheme(context_, bridge::asset_scheme, serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge::asset_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge::asset_scheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<Desktop*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, glue::product_name().c_str());
                       webkit_application_info_set_version(info, 0, 7, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The driver's browsing context is the main window; the splash window is
                       // reachable as a second window handle.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* desk = static_cast<Desktop*>(d);
                                          Window* w = desk->find("main");
                                          if (!w) w = desk->find("splashscreen");
                                          return w ? w->view : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
  return {};
}

namespace {
// The splash window shows a picture of its own until its page has painted.
bool is_splash(const WindowConfig& spec) { return spec.label == "splashscreen"; }
}  // namespace

Window& Desktop::open_window(const WindowConfig& spec) {
  if (auto it = windows_.find(spec.label); it != windows_.end()) return it->second;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), spec.label.c_str());  // tells the windows apart on the display
  gtk_window_set_icon(GTK_WINDOW(win), icon_pixbuf());
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(spec.min_width.value_or(0));
    g.min_height = static_cast<int>(spec.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (!spec.resizable) gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  auto* destroy_tag = new ViewTag{this, spec.label};
  g_signal_connect_data(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto* t = static_cast<ViewTag*>(data);
                          t->desktop->on_window_destroyed(t->label);
                        }),
                        destroy_tag, [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
  Window& w = windows_[spec.label] = Window{spec.label, GTK_WINDOW(win), nullptr, nullptr};
  if (!is_splash(spec)) return w;
  // The splash's picture is drawn natively twice: beneath its page, which is transparent until it
  // paints, and above it until the page has painted its own logo (on_page_painted). No frame shows
  // the page before it has drawn: drawing straight into the window, a view without a frame yet
  // blanks what lies beneath it; composited, a view's first frame may come after the page's word
  // that it has painted.
  GtkWidget* content = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(content), splash_placeholder());
  w.cover = splash_placeholder();
  gtk_overlay_add_overlay(GTK_OVERLAY(content), w.cover);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(content), w.cover, TRUE);
  if (!spec.resizable) {
    // A fixed window keeps its defined size: its content asks for exactly that size.
    gtk_widget_set_size_request(content, static_cast<int>(spec.width), static_cast<int>(spec.height));
  }
  gtk_container_add(GTK_CONTAINER(win), content);
  gtk_widget_show_all(content);
  if (spec.visible) {
    // The same picture is the X window's background, set before the map: the display shows it at
    // the map itself, before the toolkit's first frame.
    gtk_widget_realize(win);
    paint_splash_background(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_widget_show(win);
  }
  return w;
}

void Desktop::open_splash(const std::vector<WindowConfig>& specs) {
  for (const auto& spec : specs)
    if (is_splash(spec) && spec.visible) open_window(spec);
  // The map goes to the display now, not with the toolkit's next request.
  gdk_display_flush(gdk_display_get_default());
}

// Composited drawing on a software GL costs seconds per frame of a long page under load: where
// there is no graphics device the views draw straight into their windows. A session driven by
// automation keeps the default drawing: the driver's screenshots are taken from the composited
// layers and never come without them (unless it asks for the machine's drawing).
bool Desktop::draws_straight(const Options& options) {
  return software_gl_only() && (!options.automation || options.machine_drawing);
}

Status Desktop::create_window(const WindowConfig& spec) {
  Window& w = open_window(spec);
  if (w.view) return {};  // its page is made already
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (draws_straight(options_)) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The splash's page shares the web process of the page made before it (the main window's): one
  // web process starts at launch instead of two.
  WebKitWebView* related = nullptr;
  if (is_splash(spec))
    for (auto& [label, other] : windows_)
      if (other.view) related = other.view;
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                      "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                                      nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                                      "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                                      nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The page's calls arrive from the bridge's extension in the web process; each is answered
  // through the message's reply.
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), new ViewTag{this, spec.label},
                        [](gpointer p, GClosure*) { delete static_cast<ViewTag*>(p); }, GConnectFlags(0));
  if (spec.drag_drop_enabled) route_file_drops_to_page(*this, spec.label, view);
  // Pages cannot open further windows.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  if (w.cover) {
    // Between the splash's two pictures.
    GtkOverlay* overlay = GTK_OVERLAY(gtk_widget_get_parent(w.cover));
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(view));
    gtk_overlay_reorder_overlay(overlay, GTK_WIDGET(view), 0);
  } else {
    if (!spec.resizable)
      gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
  }
  gtk_widget_show(GTK_WIDGET(view));
  w.view = view;
  if (spec.visible)
    gtk_widget_show(GTK_WIDGET(w.window));
  else
    gtk_widget_realize(GTK_WIDGET(w.window));  // the hidden window's page runs all the same
  std::string url = std::string(bridge::own_origin) + "/" + spec.url;
  webkit_web_view_load_uri(view, url.c_str());
  LOG_DEBUG(kDesktopTarget, "Created window {} with {}", spec.label, redact_url(url));
  return {};
}

Window* Desktop::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::vector<std::string> Desktop::labels() const {
  std::vector<std::string> out;
  for (const auto& [l, _] : windows_) out.push_back(l);
  return out;
}

void Desktop::destroy_all_windows() {
  auto all = windows_;
  for (auto& [label, w] : all) gtk_widget_destroy(GTK_WIDGET(w.window));
}

void Desktop::on_page_painted(const std::string& label) {
  Window* w = find(label);
  if (!w || !w->cover) return;
  gtk_widget_destroy(w->cover);
  w->cover = nullptr;
}

void Desktop::on_window_destroyed(const std::string& label) {
  windows_.erase(label);
  if (windows_.empty() && on_all_closed_) on_all_closed_();
}

namespace {
// A user message carrying a text for the page: inline, or the sealed memory file's descriptor.
WebKitUserMessage* text_message(const char* name, const SealedText& text) {
  if (!text.in_file()) return webkit_user_message_new(name, g_variant_new_string(text.text().c_str()));
  GUnixFDList* fds = g_unix_fd_list_new();
  int index = g_unix_fd_list_append(fds, text.fd(), nullptr);  // a duplicate
  WebKitUserMessage* m = webkit_user_message_new_with_fd_list(name, g_variant_new_handle(index), fds);
  g_object_unref(fds);
  return m;
}

void deliver_event(WebKitWebView* view, const SealedText& text) {
  webkit_web_view_send_message_to_page(view, text_message(channel::event_message, text), nullptr, nullptr, nullptr);
}

// A page call's pending reply: the call's message, answered at most once on the window thread.
struct PendingReply {
  WebKitUserMessage* message;
  explicit PendingReply(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
  ~PendingReply() { g_object_unref(message); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};
}  // namespace

void Desktop::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  Window* w = find(label);
  if (!w || !w->view) return;
  if (auto text = event_text(name, payload)) deliver_event(w->view, *text);
}

void Desktop::emit_to_all(std::string_view name, const Json& payload) {
  if (auto text = event_text(name, payload)) deliver_text_to_all(*text);
}

void Desktop::deliver_text_to_all(const SealedText& text) {
  for (auto& [label, w] : windows_)
    if (w.view) deliver_event(w.view, text);
}

gboolean Desktop::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* tag = static_cast<ViewTag*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), channel::painted_message) == 0) {
    tag->desktop->on_page_painted(tag->label);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), channel::call_message) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    LOG_WARN(kDesktopTarget, "bridge message refused: not a text");
    return TRUE;  // unanswered: the page's call stays pending, as for any refused message
  }
  gsize length = 0;
  const char* text = g_variant_get_string(params, &length);
  auto pending = std::make_shared<PendingReply>(message);
  tag->desktop->handle_page_message(tag->label, std::string_view(text, length), [pending](SealedText answer) {
    auto owned = std::make_shared<SealedText>(std::move(answer));
    post_to_window_thread([pending, owned] {
      webkit_user_message_send_reply(pending->message, text_message(channel::answer_message, *owned));
    });
  });
  return TRUE;
}

void Desktop::handle_page_message(const std::string& label, std::string_view text,
                                  std::function<void(SealedText)> reply) {
  Window* w = find(label);
  if (!w || !w->view) return;
  const char* current = webkit_web_view_get_uri(w->view);
  if (!current || !bridge::is_own_origin(current)) {
    LOG_WARN(kDesktopTarget, "Refused a bridge message from a page outside the program in window {}", label);
    return;
  }
  // From here on the call runs on the lane; the window thread only gets the reply to send.
  calls_->route([this, label, message = std::string(text), reply = std::move(reply),
                 app = app_]() mutable -> std::optional<commands::Call> {
    auto made = read_page_call(message, label, app, std::move(reply));
    if (!made) return std::nullopt;
    commands::Call& call = *made;
    if (call.command == "close_splashscreen" && !options_.handover_gate.empty()) {
      // Automation only: the hand-over waits until the driver creates the gate file, so that a test
      // can look at the start-up state first, however slowly a loaded machine lets it (10 minutes
      // at most, so that a test that died leaves no call open for good).
      auto gate = options_.handover_gate;
      Runtime::global().run_blocking([call = std::move(call), gate]() mutable {
        auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!std::filesystem::exists(gate) && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        commands::route_page_call(call, {});
      });
      return std::nullopt;
    }
    return made;
  });
}

gboolean Desktop::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  auto verdict = bridge::decide_navigation(uri);
  if (verdict == bridge::Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  webkit_policy_decision_ignore(d);
  if (verdict == bridge::Navigation::OpenExternally &&
      (webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    if (auto r = opener::open_with_default(uri); !r) LOG_WARN(kDesktopTarget, "Opening a link failed: {}", r.error());
  } else if (verdict != bridge::Navigation::Allow) {
    LOG_WARN(kDesktopTarget, "Refused navigation to {}", redact_url(uri));
  }
  (void)view;
  return TRUE;
}

// ---- the core's view of the windows ----

namespace {
class GtkWindowHost : public WindowHost {
 public:
  explicit GtkWindowHost(Desktop& d) : d_(d) {}
  bool exists(std::string_view label) override {
    std::string l(label);
    return run_on_window_thread([&, l] { return d_.find(l) != nullptr; });
  }
  Status show(std::string_view label) override {
    return with(label, [](Window& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
  }
  Status close(std::string_view label) override {
    return with(label, [](Window& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
  }
  Status focus(std::string_view label) override {
    return with(label, [](Window& w) { gtk_window_present(w.window); });
  }
  Status unminimize(std::string_view label) override {
    return with(label, [](Window& w) { gtk_window_deiconify(w.window); });
  }

 private:
  template <typename F>
  Status with(std::string_view label, F f) {
    std::string l(label);
    return run_on_window_thread([&, l]() -> Status {
      Window* w = d_.find(l);
      if (!w) return fail("window not found: " + l);
      f(*w);
      return {};
    });
  }
  Desktop& d_;
};

class GtkEventSink : public EventSink {
 public:
  explicit GtkEventSink(Desktop& d) : d_(d) {}
  // The event's text is written where it is raised; the window thread only sends it.
  void emit(std::string_view name, const Json& payload) override {
    if (on_window_thread()) return d_.emit_to_all(name, payload);
    auto text = event_text(name, payload);
    if (text) post_to_window_thread([this, text] { d_.deliver_text_to_all(*text); });
  }

 private:
  Desktop& d_;
};
}  // namespace

std::shared_ptr<WindowHost> make_window_host(Desktop& d) { return std::make_shared<GtkWindowHost>(d); }
std::shared_ptr<EventSink> make_event_sink(Desktop& d) { return std::make_shared<GtkEventSink>(d); }

// ---- the window thread ----

namespace {
std::thread::id g_window_thread;
}
void set_window_thread() { g_window_thread = std::this_thread::get_id(); }
bool on_window_thread() { return std::this_thread::get_id() == g_window_thread; }
void post_to_window_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace quillora::shell::gtk
