#include "shell/deep_link.hpp"

#include "logging/log.hpp"
#include "shell/url.hpp"

namespace quillora::shell {

namespace {
constexpr const char* kDeepLinkTarget = "quillora_tallisen";
}

std::vector<std::string> extract_deep_links(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto u = parse_url(a);
    if (u && u->scheme == scheme) out.push_back(a);
  }
  return out;
}

void bring_to_front(WindowHost& windows, std::string_view label) {
  (void)windows.show(label);
  (void)windows.unminimize(label);
  (void)windows.focus(label);
}

void handle_deep_link(AppContext& app, std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& v : *parsed) {
    // One element that is not a text drops the whole payload, before anything is logged or
    // emitted.
    if (!v.is_string()) return;
    urls.push_back(v.get<std::string>());
  }
  Json logged = Json::array();
  for (const auto& u : urls) logged.push_back(redact_url(u));
  LOG_INFO(kDeepLinkTarget, "🔗 Deep link received: {}", dump_json(logged));
  WindowHost* w = app.windows();
  for (const auto& text : urls) {
    auto u = parse_url(text);
    // A link without "//", such as quillora:login, has no authority and is passed over.
    if (!u || u->scheme != "quillora" || !u->has_authority) continue;
    if (u->host == "auth-success") {
      LOG_INFO(kDeepLinkTarget, "✅ Auth success deep link detected");
      // Without a window host or a "main" window the event below is still emitted.
      if (w && w->exists("main")) {
        bring_to_front(*w, "main");
        LOG_INFO(kDeepLinkTarget, "🎯 Enhanced window focus completed");
      }
      app.emit("deep-link-auth-success", nullptr);
    } else if (u->host == "login") {
      LOG_INFO(kDeepLinkTarget, "🔑 Login deep link detected");
      if (w && w->exists("main")) {
        bring_to_front(*w, "main");
        LOG_INFO(kDeepLinkTarget, "🎯 Window focused for login");
      }
      app.emit("deep-link-login", nullptr);
    }
  }
}

void raise_deep_links(AppContext& app, const std::vector<std::string>& args) {
  auto links = extract_deep_links(args);
  if (links.empty()) return;
  Json payload = Json::array();
  for (const auto& l : links) payload.push_back(l);
  app.emit(deep_link_event, payload);
  handle_deep_link(app, dump_json(payload));
}

void on_second_instance(AppContext& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  // Links go first; "main" is then raised in any case, so a second start without links still shows
  // the window.
  raise_deep_links(app, args);
  LOG_INFO(kDeepLinkTarget, "🔄 Single instance activated - bringing window to front");
  WindowHost* w = app.windows();
  if (w && w->exists("main")) {
    bring_to_front(*w, "main");
    LOG_INFO(kDeepLinkTarget, "🎯 Focused main window from single instance handler");
  }
}

}  // namespace quillora::shell
