#pragma once
// The backend token: its protected stored form, its payload, its signature check and the local
// expiry check. No function here logs a token or a claim value.
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::account {

// The stored form of the token: sealed under the vault's installation key (base64 text).
Result<std::string> protect_token(std::string_view token);
// The token of a stored `jwt_token` value: opens the sealed form; a plain three-part token left by
// an earlier version is taken as it is.
Result<std::string> read_stored_token(std::string_view stored);

// The payload of a three-part token. Errors: "Invalid token format", "Failed to decode token: ...",
// "Invalid token payload: ...", "Failed to parse token payload: ...".
Result<Json> token_payload(std::string_view token);

// Checks the signature (RS256 or EdDSA) with the configured public key, and an "exp" claim, when
// there is one, against the clock. With no key configured every token is refused.
Status verify_token(std::string_view token, const Json& payload);

// Empties every setting a sign-in stores: the token, the backend user's id and e-mail, and the
// organisation's id and name, in one statement.
Status clear_sign_in_settings(db::Connection& conn);

// The local expiry check: true when the "exp" claim lies in the future. Reads nothing else.
bool is_jwt_valid(std::string_view token);

}  // namespace quillora::account
