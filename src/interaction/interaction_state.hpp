#pragma once
// The interactions running now: conversation id -> cancellation token, behind one mutex.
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
  };
  std::shared_ptr<Map> active_interactions = std::make_shared<Map>();
};

}  // namespace quillora::interaction
