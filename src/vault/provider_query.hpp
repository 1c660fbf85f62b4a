#pragma once
// Checks and normalisation of the provider text that the credential search receives from the page.
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillora::vault {

// Letters and digits (any script), spaces, "-" and "_" pass; then no SQL-looking word or quote.
// Errors: "Provider parameter contains invalid characters. Only alphanumeric characters, spaces,
// dashes, and underscores are allowed." / "Provider parameter contains potentially dangerous content."
Status validate_provider_query(std::string_view provider);

// Full Unicode lower-casing (context-sensitive, e.g. a final sigma).
std::string unicode_lower(std::string_view text);

// The lower-cased text with every space and hyphen turned into "_" ("Open-AI" -> "open_ai").
std::string provider_search_key(std::string_view provider);

}  // namespace quillora::vault
