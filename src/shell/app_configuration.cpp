/*
 * Assembles the application's fixed settings into one context and runs that work on a dedicated
 * thread with a large stack. generate_context_or_exit calls generate_context_on_thread, which by
 * default runs build_application_context; that one gathers the configuration, checks the
 * development address and version, then adds package data, icon and grants. Errors travel back as
 * results, and exceptions are caught on the thread and turned into text, so the caller sees one
 * kind of failure. The thread and its creator share a single job record, which is read only after
 * the join.
 */
#include "shell/app_configuration.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "runtime/settings.hpp"

#ifndef QT_UPDATER_PUBKEY
#error "QT_UPDATER_PUBKEY must be defined by the build"
#endif

namespace quillora::shell {

namespace {

constexpr const char* kProductName = "Quillora Tallisen";
// Must parse as a semantic version, or build_application_context fails. package_info repeats the
// same numbers by hand, so change both together.
constexpr const char* kVersion = "0.7.0";
constexpr const char* kIdentifier = "com.quillora.tallisen";
constexpr const char* kDevUrl = "http://localhost:1420/";

// With numeric set, a leading zero is refused: "0" passes and "01" does not. The casts to unsigned
// char matter because std::isalnum is undefined for negative char values.
bool valid_identifier_part(std::string_view s, bool numeric) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  if (numeric && s.size() > 1 && s.front() == '0') return false;
  return true;
}

Result<uint64_t> parse_number(std::string_view s, std::string_view what) {
  uint64_t v = 0;
  if (s.empty() || (s.size() > 1 && s.front() == '0'))
    return fail("invalid semantic version: bad " + std::string(what) + " number");
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return fail("invalid semantic version: bad " + std::string(what) + " number");
  return v;
}

// Checks the form only and contacts nothing. For "localhost:1420/" after the scheme, the authority
// is "localhost:1420", the host "localhost" and the port 1420.
Status check_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("invalid URL: " + std::string(url));
  for (char c : url.substr(0, sep))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return fail("invalid URL scheme: " + std::string(url));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Without a colon, rfind gives npos and substr keeps the whole authority as the host.
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (host.empty()) return fail("invalid URL: empty host: " + std::string(url));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // A colon with nothing after it is an error, as are trailing characters and ports above 65535.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535)
      return fail("invalid URL port: " + std::string(url));
  }
  return {};
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = kProductName;
  w.width = 1200;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  // Created hidden while the splash window is visible from the start, so it has to be shown
  // explicitly later.
  w.visible = false;
  w.center = false;
  w.resizable = true;
  return w;
}

WindowConfig splash_window() {
  WindowConfig w;
  w.label = "splashscreen";
  w.url = "splashscreen.html";
  w.title = kProductName;
  w.width = 1200;
  w.height = 800;
  w.visible = true;
  w.center = true;
  w.resizable = false;
  return w;
}

// Lives on the stack of generate_context_on_thread and only borrows the builder, so that function
// must join the thread before it returns. An empty result means that the builder threw or never
// finished.
struct ThreadJob {
  const std::function<Result<ApplicationContext>()>* builder;
  std::optional<Result<ApplicationContext>> result;
  std::string panic;
};

// An exception that left a thread's start function would terminate the process, so std::exception
// texts and other thrown objects are recorded in the job instead.
void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Named by itself before any work, so the name holds for the whole build.
  pthread_setname_np(pthread_self(), context_thread_name);
  try {
    job->result.emplace((*job->builder)());
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut first because it may itself contain a dash. "1.2.3-rc.1+b-7" gives build
  // "b-7", then pre "rc.1", then core "1.2.3"; searching for the dash first would split
  // "1.2.3+b-7" in the wrong place.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return fail("invalid semantic version: empty build part");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return fail("invalid semantic version: empty pre-release part");
  }
  auto dot1 = core.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot1 == std::string_view::npos || dot2 == std::string_view::npos)
    return fail("invalid semantic version: expected MAJOR.MINOR.PATCH: " + std::string(text));
  QT_TRY(v.major, parse_number(core.substr(0, dot1), "major"));
  QT_TRY(v.minor, parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
  QT_TRY(v.patch, parse_number(core.substr(dot2 + 1), "patch"));
  auto check_parts = [](std::string_view parts, bool numeric_rule) -> Status {
    size_t start = 0;
    // The bound includes parts.size() so that a trailing dot yields one last empty part, which is
    // refused: "rc." fails.
    while (start <= parts.size()) {
      size_t end = parts.find('.', start);
      std::string_view part = parts.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!valid_identifier_part(part, numeric_rule && numeric)) return fail("invalid semantic version identifier");
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return {};
  };
  // Only pre-release parts fall under the leading-zero rule: "1.0.0-01" fails, while "1.0.0+01" is
  // accepted.
  if (!v.pre.empty()) QT_TRY_VOID(check_parts(v.pre, true));
  if (!v.build.empty()) QT_TRY_VOID(check_parts(v.build, false));
  return v;
}

// The address is asked for on each call and joined as it stands; the path already starts with a
// slash.
std::string updater_endpoint() { return settings::update_url() + update_manifest_path; }

std::string updater_public_key() { return QT_UPDATER_PUBKEY; }

Configuration application_configuration() {
  Configuration c;
  c.identity.product_name = kProductName;
  c.identity.version = kVersion;
  c.identity.identifier = kIdentifier;
  c.build.dev_url = kDevUrl;
  c.build.frontend_dist = "../dist";
  c.app.windows = {main_window(), splash_window()};
  c.app.global_script_interface = true;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  Json updater = Json::object();
  // Json::array makes the value a list even with a single entry. The nested braces used for
  // "windows" below instead form an object, because each inner pair starts with a string.
  updater["endpoints"] = Json::array({updater_endpoint()});
  updater["pubkey"] = updater_public_key();
  updater["windows"] = Json{{"installMode", "passive"}};
  Json deep_link = Json::object();
  deep_link["desktop"] = Json{{"schemes", Json::array({deep_link_scheme})}};
  c.plugins["updater"] = std::move(updater);
  c.plugins["deep-link"] = std::move(deep_link);
  return c;
}

PackageInfo package_info() {
  PackageInfo p;
  p.name = kProductName;
  // Only direct callers see these numbers; build_application_context replaces them with the parsed
  // kVersion.
  p.version = SemanticVersion{0, 7, 0, "", ""};
  p.authors = "Quillora Team";
  p.description = "Quillora Tallisen - Enterprise AI Assistant";
  p.package_name = "quillora-tallisen";
  return p;
}

Icon default_window_icon() {
  // The product colour (#6961eb) on a rounded square; the corners stay transparent.
  Icon icon;
  icon.rgba.assign(32 * 32 * 4, 0);
  constexpr double radius = 7.0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The pixel centre is clamped to the inner square from 7 to 25, and d is the distance to
      // that nearest point. Only near the corners do both axes contribute, which rounds them.
      double cx = std::clamp(x + 0.5, radius, 32 - radius);
      double cy = std::clamp(y + 0.5, radius, 32 - radius);
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Gives a one-pixel soft edge. Pixel (1,2) has d = hypot(5.5, 4.5), about 7.11, so coverage
      // is about 0.39 and alpha 100; pixel (0,0) has d of about 9.19 and alpha 0.
      double coverage = std::clamp(radius + 0.5 - d, 0.0, 1.0);
      uint8_t* px = &icon.rgba[(y * 32 + x) * 4];
      // A lighter diagonal band marks the quill.
      bool band = std::abs((31 - x) - y) <= 2 && x > 6 && x < 25;
      px[0] = band ? 0xe6 : 0x69;
      px[1] = band ? 0xe4 : 0x61;
      px[2] = band ? 0xfb : 0xeb;
      px[3] = static_cast<uint8_t>(std::lround(coverage * 255));
    }
  return icon;
}

// Returns the first match, or nullptr when no label fits. The pointer refers into this context's
// own window list, so it must not outlive the context or a change to that list.
const WindowConfig* ApplicationContext::window(std::string_view label) const {
  for (const auto& w : config.app.windows)
    if (w.label == label) return &w;
  return nullptr;
}

Result<ApplicationContext> build_application_context() {
  ApplicationContext ctx;
  ctx.config = application_configuration();
  if (auto st = check_url(ctx.config.build.dev_url); !st)
    return fail("invalid development server address: " + st.error());
  QT_TRY(auto version, parse_semantic_version(ctx.config.identity.version));
  ctx.package = package_info();
  // Takes the version from the configuration, so the two agree inside the context even if the
  // literal in package_info differs.
  ctx.package.version = version;
  ctx.default_window_icon = default_window_icon();
  // Only the address is kept, so the grant list must outlive every copy of the context.
  ctx.grants = &capabilities::grant_list();
  ctx.global_script_interfaces = {"core", "deep-link", "dialog", "fs", "opener", "process", "shell", "updater"};
  return ctx;
}

std::expected<ApplicationContext, ContextFailure> generate_context_on_thread(
    const std::function<Result<ApplicationContext>()>& builder) {
  ThreadJob job{&builder, std::nullopt, {}};
  pthread_attr_t attr;
  bool created = false;
  // The attributes are destroyed only if their initialisation succeeded. A failure of
  // initialisation, stack size or thread creation leaves created false and gives the same message.
  if (pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    if (pthread_attr_setstacksize(&attr, context_thread_stack_size) == 0 &&
        pthread_create(&thread, &attr, run_job, &job) == 0) {
      created = true;
      // Waiting here keeps job and builder alive while the thread uses them, and makes its writes
      // visible without a lock.
      pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attr);
  }
  if (!created) return std::unexpected(ContextFailure{"unable to create thread with 8MiB stack", 101});
  // The order matters: the optional is tested before it is dereferenced. An exception with an
  // empty text leaves both panic and result empty, and is reported as "no context".
  if (!job.panic.empty() || !job.result || !*job.result) {
    std::string cause = !job.panic.empty() ? job.panic : (job.result ? job.result->error() : "no context");
    return std::unexpected(ContextFailure{"the generated context panicked during creation: " + cause, 101});
  }
  return std::move(**job.result);
}

ApplicationContext generate_context_or_exit() {
  auto r = generate_context_on_thread();
  if (!r) {
    std::cerr << r.error().message << std::endl;
    // Ends the process at once, without running destructors or atexit handlers; the line above has
    // already been flushed.
    std::_Exit(r.error().exit_code);
  }
  return std::move(*r);
}

std::optional<Json> app_info_command(std::string_view command_key) {
  if (command_key == "plugin:app|version") return Json(kVersion);
  if (command_key == "plugin:app|name") return Json(kProductName);
  if (command_key == "plugin:app|identifier") return Json(kIdentifier);
  // A JSON null is a real answer here, unlike std::nullopt, which tells the caller that the key is
  // not handled.
  if (command_key == "plugin:app|bundle_type") return Json(nullptr);
  if (command_key == "plugin:app|shell_version") return Json(kVersion);
  return std::nullopt;
}

}  // namespace quillora::shell
