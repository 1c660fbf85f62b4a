#pragma once
// A cancellation token: cheap to clone, cancellable from any thread (twice is harmless), awaitable.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"

namespace quillora {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Runs `fn` once when the token is cancelled (at once if it already is). Returns an id for remove().
  size_t on_cancel(std::function<void()> fn) const;
  void remove(size_t id) const;

  // Completes when the token is cancelled.
  Task<void> cancelled() const;

  bool same_as(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    size_t next_id = 1;
    std::vector<std::pair<size_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillora
