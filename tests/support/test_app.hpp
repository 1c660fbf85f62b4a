#pragma once
// An application context for in-process command tests: records events, answers calls synchronously.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "commands/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing {

class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard l(mutex);
    events.push_back({std::string(name), payload});
  }
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard l(mutex);
    auto out = std::move(events);
    events.clear();
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// A fresh home, a database with the schema, the managed states, and a call helper.
class TestApp {
 public:
  TestApp();
  // Calls a command and waits for its answer (synchronous and asynchronous alike), as JSON: a
  // written answer is written and read back, as a window would take it.
  Result<Json> call(const std::string& cmd, Json args = Json::object(), const std::string& window = "main");
  // Signs in a local user (creates the row) and sets the current user id.
  int64_t sign_in(const std::string& email = "ada@example.com", const std::string& name = "Ada");

  TempHome home;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  AppHandle app;
};

}  // namespace quillora::testing
