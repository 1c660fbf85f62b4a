#pragma once
// E-mail addresses as the account compares them. An address is kept as it was first stored; two
// spellings that differ only in white space around them or in letter case name the same person.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "runtime/result.hpp"

namespace quillora::account {

// The compared form: white space cut at both ends (the characters the page's trim() cuts), then
// lower-cased by the Unicode rules (as the page's toLowerCase() does). Bytes that are no UTF-8
// are compared as they are, with only ASCII letters and white space folded.
std::string email_key(std::string_view email);
bool same_email(std::string_view a, std::string_view b);

// The id of the user of this address, compared in that form; none when there is none. Where
// several stored users share the form (rows written before addresses were compared so), the one
// spelled exactly as given is taken, else the one made first: each stays reachable by its own
// spelling and nothing of either is lost.
Result<std::optional<int64_t>> find_user_by_email(db::Connection& conn, std::string_view email);

}  // namespace quillora::account
