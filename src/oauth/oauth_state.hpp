#pragma once
// The pending Google sign-in: received code, PKCE verifier and redirect address.
#include <memory>
#include <optional>
#include <string>

#include "runtime/locked.hpp"

namespace quillora::oauth {

struct OAuthState {
  std::shared_ptr<Locked<std::optional<std::string>>> auth_code = std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> pkce_verifier =
      std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> redirect_uri =
      std::make_shared<Locked<std::optional<std::string>>>();

  static std::shared_ptr<OAuthState> create() { return std::make_shared<OAuthState>(); }
};

}  // namespace quillora::oauth
