#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvix {

// One step of UTF-8 decoding: a well-formed sequence of `length` bytes holding `code_point`, or,
// when not `valid`, the maximal invalid subpart starting there (`length` >= 1). Overlongs,
// surrogates and values past U+10FFFF are invalid.
struct Utf8Step {
    char32_t code_point = 0;
    std::size_t length = 0;
    bool valid = false;
};
// Decodes the character starting at byte `pos` (< text.size()).
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// ASCII letters A-Z lowered; every other byte kept as it is.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
std::string ascii_lower(std::string_view text);
// Equal after lowering ASCII letters on both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` between backticks, as messages name things: "`orders`".
std::string backticked(std::string_view text);

// `text` in double quotes with `"` and `\` escaped and control characters, C1 controls
// (U+0080..U+009F) included, written as \n, \r, \t, \0 or \u{hex}; other bytes, invalid
// UTF-8 included, are kept as they are.
std::string debug_quoted(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tarvix
