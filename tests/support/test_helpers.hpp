#pragma once
// Small test helpers: requests received by a mock server, captured log lines, a scoped
// environment variable, a JSON value written as text.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "support/environment.hpp"
#include "support/log_capture.hpp"

namespace quillora::testing {

struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<httplib::Headers, std::string>> requests;
  void add(const httplib::Request& r) {
    std::lock_guard l(m);
    requests.emplace_back(r.headers, r.body);
    cv.notify_all();
  }
  bool wait_for(size_t n, std::chrono::seconds t = std::chrono::seconds(15)) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return requests.size() >= n; });
  }
};

struct EnvVar {
  std::string name;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) { set_env(name.c_str(), v); }
  ~EnvVar() { unset_env(name.c_str()); }
};

// A JSON value from its text, for values and expectations written as JSON.
inline Json json_text(std::string_view text) { return Json::parse(text); }

}  // namespace quillora::testing
