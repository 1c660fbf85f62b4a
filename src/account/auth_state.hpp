#pragma once
// The signed-in session of the process: each field behind its own mutex, both absent at start.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/locked.hpp"

namespace quillora::account {

struct AuthState {
  Locked<std::optional<std::string>> jwt_token;
  Locked<std::optional<int64_t>> current_user_id;
};

}  // namespace quillora::account
