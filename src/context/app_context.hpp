#pragma once
// The application handle that commands receive: managed states, events to the page, the windows.
#include <any>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora {

class Runtime;

// Receives every native-to-page event; the window shell sends it to every window, the headless
// bridge prints it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// What the core needs of the windows. Without a window shell there are no windows.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status close(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
};

// One value per type for the life of the process.
class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) fatal_duplicate(typeid(T).name());
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  [[noreturn]] static void fatal_duplicate(const char* type);
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

class AppContext {
 public:
  AppContext(Runtime& runtime, std::shared_ptr<EventSink> events, std::shared_ptr<WindowHost> windows = nullptr)
      : runtime_(runtime), events_(std::move(events)), windows_(std::move(windows)) {}

  Runtime& runtime() { return runtime_; }
  StateRegistry& states() { return states_; }
  // Sends an event to the page; failures are ignored.
  void emit(std::string_view name, const Json& payload) {
    if (events_) events_->emit(name, payload);
  }
  // The windows, or null when running without a window shell.
  WindowHost* windows() { return windows_.get(); }
  void set_windows(std::shared_ptr<WindowHost> w) { windows_ = std::move(w); }
  void set_events(std::shared_ptr<EventSink> e) { events_ = std::move(e); }

 private:
  Runtime& runtime_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<WindowHost> windows_;
  StateRegistry states_;
};

using AppHandle = std::shared_ptr<AppContext>;

}  // namespace quillora
