#pragma once
// Replaces HTML character references in a text: named ones as HTML lists them (with or without
// the closing ";" where HTML allows that), decimal "&#38;" and hexadecimal "&#x26;" ones.
#include <string>
#include <string_view>

namespace quillora::graphql {

std::string decode_html_entities(std::string_view text);

}  // namespace quillora::graphql
