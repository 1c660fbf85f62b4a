#pragma once
// The interactions running now: conversation id -> cancellation token, behind one mutex.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/cancellation.hpp"

namespace quillora::interaction {

struct InteractionState {
  struct Map {
    std::mutex mutex;
    std::unordered_map<int64_t, CancellationToken> tokens;
    // Set once the program closes: every interaction registered from then on is stopped at once.
    bool closing = false;
    // Told each time an entry leaves the map.
    std::condition_variable ended;
  };
  std::shared_ptr<Map> active_interactions = std::make_shared<Map>();
};

}  // namespace quillora::interaction
