#include "analytics/analytics.hpp"

#include <sys/utsname.h>

#include <boost/asio/defer.hpp>

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "build_settings.hpp"
#include "config/app_config.hpp"
#include "logging/log.hpp"
#include "logging/redaction.hpp"
#include "runtime/http_client.hpp"
#include "runtime/ids.hpp"
#include "runtime/settings.hpp"
#include "runtime/time_text.hpp"
#include "runtime/work_count.hpp"

namespace quillora::analytics {

namespace {
constexpr const char* kTarget = "quillora_tallisen::commands::analytics";
}

std::string locale_tag(std::string_view raw) {
  std::string s(raw);
  if (auto colon = s.find(':'); colon != std::string::npos) s = s.substr(0, colon);  // LANGUAGE lists
  if (auto dot = s.find('.'); dot != std::string::npos) s = s.substr(0, dot);
  if (auto at = s.find('@'); at != std::string::npos) s = s.substr(0, at);
  if (s.empty() || s == "C" || s == "POSIX") return "en-US";
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

std::string kernel_version(std::string_view release) {
  std::vector<std::string> nums;
  std::string cur;
  for (char c : release) {
    if (c >= '0' && c <= '9') {
      cur.push_back(c);
    } else {
      if (cur.empty()) break;
      nums.push_back(cur);
      cur.clear();
      if (c != '.' || nums.size() == 3) break;
    }
  }
  if (!cur.empty() && nums.size() < 3) nums.push_back(cur);
  if (nums.size() < 3) return "unknown";
  return nums[0] + "." + nums[1] + "." + nums[2];
}

namespace {
std::string system_locale() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return locale_tag(v);
  }
  return "en-US";
}
}  // namespace

Json system_props() {
  struct utsname u{};
  bool have_uname = uname(&u) == 0;
  auto config = config::AppConfig::load();
  Json j = Json::object();
  j["locale"] = system_locale();
  j["osName"] = "linux";
  j["osVersion"] = have_uname ? kernel_version(u.release) : "unknown";
  j["isDebug"] = false;
  j["appVersion"] = build::app_version;
  j["sdkVersion"] = std::string("quillora-tallisen@") + build::app_version;
  j["environment"] = config.environment;
  j["backendUrl"] = config.backend_url;
  j["arch"] = have_uname ? u.machine : "x86_64";
  j["buildMode"] = "release";
  return j;
}

const std::string& session_id() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timetext::Clock::now().time_since_epoch()).count();
    id = fmt::format("{}{:08}", secs, ids::random_below(100'000'000));
  });
  return id;
}

Json build_event(const std::string& event_name, std::optional<Json> properties) {
  Json sys = system_props();
  Json props = properties && properties->is_object() ? *properties : Json::object();
  if (event_name == "user_logged_in") {
    props["environment"] = sys["environment"];
    props["backend_url"] = sys["backendUrl"];
    props["arch"] = sys["arch"];
    props["build_mode"] = sys["buildMode"];
  }
  Json e = Json::object();
  e["timestamp"] = timetext::rfc3339_utc_fraction();
  e["sessionId"] = session_id();
  e["eventName"] = event_name;
  e["systemProps"] = std::move(sys);
  e["props"] = std::move(props);
  return e;
}

Task<void> post_event(std::string event_name, std::optional<Json> properties) {
  Json event = build_event(event_name, std::move(properties));
  http::Request req;
  req.method = "POST";
  req.url = settings::analytics_url() + "/api/v0/events";
  req.headers = {{"Content-Type", "application/json"}, {"App-Key", settings::analytics_app_key()}};
  req.body = dump_json(event);
  req.timeout = std::chrono::seconds(10);
  req.discard_body = true;
  // Events follow one another over the connection the last one left open; one that meets that
  // connection dead after its body has left is lost (and logged), never sent twice.
  req.reuse_connection = true;
  // The service's key and the secrets of its address stay out of every log line written while the
  // event is on its way, whatever the service answers.
  SecretSet secrets;
  for (const auto& [name, value] : req.headers) add_if_credential(secrets, name, value);
  add_url_secrets(secrets, req.url);
  const SecretHold held(secrets);
  auto resp = co_await http::send(std::move(req));
  if (!resp) {
    LOG_WARN(kTarget, "Analytics error for '{}': {}", event_name, "Failed to send event: " + resp.error());
    co_return;
  }
  if (resp->status < 200 || resp->status > 299) {
    std::string reason = resp->reason.empty() ? std::string(http::canonical_reason(resp->status)) : resp->reason;
    LOG_WARN(kTarget, "⚠️ Analytics event failed: {}", fmt::format("{} {}", resp->status, reason));
  }
}

namespace {
// The runtime every event runs on: one thread of its own. Building an event (the system facts, the
// configuration and its log line), posting it and waiting for the service's answer never take a
// worker of the runtime that commands and interactions run on; the caller only hands over. Each
// event is still a task of its own, so a slow service holds up no other event.
Runtime& lane() {
  static Runtime* rt = new Runtime(1, 1);  // lives until the process ends, like the events it carries
  return *rt;
}

// The events handed over and not yet posted or failed.
WorkCount& in_flight() {
  static WorkCount* c = new WorkCount;  // outlives every event, like the lane
  return *c;
}
struct EventEnd {
  ~EventEnd() { in_flight().end(); }
};
}  // namespace

bool wait_for_events(std::chrono::milliseconds bound) { return in_flight().wait_for(bound); }

void send_analytics_event(std::string event_name, std::optional<Json> properties) {
  in_flight().begin();
  auto hand_over = [name = std::move(event_name), props = std::move(properties)]() mutable {
    lane().spawn([name = std::move(name), props = std::move(props)]() -> Task<void> {
      EventEnd end;
      co_await post_event(name, props);
    });
  };
  // A caller on a worker of a runtime (a tool round, a command's task) hands the event over as a
  // continuation of its thread, once its own handler has returned: waking the sender's thread is a
  // system call, and it then falls outside the caller's work instead of in the middle of it.
  if (Runtime* here = Runtime::current()) asio::defer(here->executor(), std::move(hand_over));
  else hand_over();
}

}  // namespace quillora::analytics
