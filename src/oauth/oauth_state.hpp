#pragma once
// The pending Google sign-in: received code, PKCE verifier and redirect address, and the callback
// server of the latest start while it may still wait.
#include <memory>
#include <optional>
#include <string>

#include "oauth/callback_server.hpp"
#include "runtime/locked.hpp"

namespace quillora::oauth {

struct OAuthState {
  std::shared_ptr<Locked<std::optional<std::string>>> auth_code = std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> pkce_verifier =
      std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> redirect_uri =
      std::make_shared<Locked<std::optional<std::string>>>();
  // The latest start's server, kept so that the next start can stop it: a new start replaces the
  // verifier, so the earlier attempt can no longer succeed and must not hold its port. Its lock is
  // held for a whole start (before any other lock of this state), so starts run one at a time.
  Locked<std::optional<CallbackServer>> latest_server;

  static std::shared_ptr<OAuthState> create() { return std::make_shared<OAuthState>(); }
};

}  // namespace quillora::oauth
