#pragma once
// The signed-in session of the process: each field behind its own mutex, both absent at start.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/locked.hpp"

namespace quillora::account {

struct AuthState {
  Locked<std::optional<std::string>> jwt_token;
  Locked<std::optional<int64_t>> current_user_id;
  // Held by every sign-in, restore and sign-out of the process for its whole step (its database
  // writes and both fields), so that steps run one at a time and the stored token, the stored
  // session and the two fields always belong to the same sign-in. Taken before either field's lock.
  std::mutex order;
};

}  // namespace quillora::account
