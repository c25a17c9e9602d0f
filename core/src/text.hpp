#pragma once

#include <string>
#include <string_view>

namespace tarvix {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tarvix
