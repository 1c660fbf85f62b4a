#pragma once
// The shell reads addresses with the shared URL reader.
#include "logging/url.hpp"

namespace quillora::shell {

using quillora::parse_url;
using quillora::redact_url;
using quillora::Url;

}  // namespace quillora::shell
