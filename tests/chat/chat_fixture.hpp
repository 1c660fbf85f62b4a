/*
 * Runs application commands against a test app while the analytics it sends land in a local server
 * that a test can pause and inspect. ChatApp builds the receiver first and the app second, then
 * offers calls that either expect success or expect an error, plus direct SQL access. The server's
 * handler and the test thread share the receiver's counters and event list under one mutex, with
 * one condition variable announcing changes.
 */
#pragma once
// Shared helpers of the desk, conversation, item and prompt tests: a loopback analytics receiver and
// small database shortcuts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "runtime/json.hpp"
#include "support/mock_server.hpp"
#include "support/test_app.hpp"

namespace quillora::testing {

// Receives analytics events on 127.0.0.1 for the test's life (QUILLORA_ANALYTICS_URL points here).
// `hold()` keeps every request waiting until `release()`.
class AnalyticsReceiver {
 public:
  AnalyticsReceiver() {
    // The arrival is counted before the wait and the event is stored after it. A held request
    // therefore satisfies wait_arrival but stays out of wait_event and events until release. A
    // body that is not JSON is kept as null.
    server_.server().Post("/api/v0/events", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock l(mutex_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(l, [this] { return open_; });
      auto j = parse_json(req.body);
      events_.push_back(j ? *j : Json(nullptr));
      cv_.notify_all();
      res.status = 200;
    });
    server_.server().set_keep_alive_max_count(1);  // no idle connection holds up the server's stop
    url_ = server_.start();
    if (const char* old = std::getenv("QUILLORA_ANALYTICS_URL")) saved_ = old;
    setenv("QUILLORA_ANALYTICS_URL", url_.c_str(), 1);
  }
  ~AnalyticsReceiver() {
    // A handler may still be waiting in hold, so it is let go before the server is stopped.
    release();
    server_.stop();
    if (saved_) setenv("QUILLORA_ANALYTICS_URL", saved_->c_str(), 1);
    else unsetenv("QUILLORA_ANALYTICS_URL");
  }
  const std::string& url() const { return url_; }
  void hold() {
    std::lock_guard l(mutex_);
    open_ = false;
  }
  void release() {
    std::lock_guard l(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until a request has arrived (held or not).
  bool wait_arrival(int count = 1) {
    // The count runs from construction and is never reset: after one request has been seen,
    // waiting for the next takes a count of 2. False means 20 seconds passed.
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return arrived_ >= count; });
  }
  // The first received event with this name whose properties satisfy `match`.
  std::optional<Json> wait_event(const std::string& name, std::function<bool(const Json&)> match = nullptr) {
    std::unique_lock l(mutex_);
    std::optional<Json> found;
    // The search is repeated from the first event after each notification, so an event that
    // arrived before the call is found too. On a timeout the result stays empty.
    cv_.wait_for(l, std::chrono::seconds(20), [&] {
      for (auto& e : events_)
        if (e.is_object() && e.value("eventName", "") == name && (!match || match(e["props"]))) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Json> events() {
    std::lock_guard l(mutex_);
    return events_;
  }

 private:
  MockServer server_;
  std::string url_;
  std::optional<std::string> saved_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
  std::vector<Json> events_;
};

// A test application whose analytics go to a loopback receiver.
struct ChatApp {
  // Declared before the app so that the analytics address is in the environment when the app is
  // built and stays there until the app is gone.
  AnalyticsReceiver analytics;
  TestApp t;

  Result<Json> call(const std::string& cmd, Json args = Json::object()) { return t.call(cmd, std::move(args)); }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    // A failure is recorded without ending the test, and the caller gets a null value to go on
    // with.
    auto a = t.call(cmd, std::move(args));
    EXPECT_TRUE(a.has_value()) << cmd << ": " << (a ? "" : a.error());
    return a ? *a : Json();
  }
  std::string err(const std::string& cmd, Json args = Json::object()) {
    auto a = t.call(cmd, std::move(args));
    EXPECT_FALSE(a.has_value()) << cmd << " unexpectedly answered " << (a ? dump_json(*a) : "");
    return a ? std::string() : a.error();
  }
  db::Connection db() {
    auto c = db::open_app_database();
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  int64_t count(const std::string& sql) {
    // The query must give at least one row with an integer in its first column, as COUNT(*) does.
    auto c = db();
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_int(0);
  }
  std::string desk(const std::string& name, const std::string& category = "Work") {
    return ok("create_desk", {{"name", name}, {"category", category}})["id"].get<std::string>();
  }
  int64_t conversation(const std::string& desk_id) {
    return ok("create_conversation_for_desk", {{"deskId", desk_id}})["id"].get<int64_t>();
  }
  static Json item(const std::string& id, int64_t conversation, int64_t sequence, const std::string& type = "user") {
    return Json{{"item_id", id},
                {"conversation_id", conversation},
                {"item_type", type},
                {"sequence", sequence},
                {"content", "text of " + id},
                {"created_at", "2001-01-01T00:00:00Z"}};
  }
};

}  // namespace quillora::testing
