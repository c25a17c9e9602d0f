/*
 * Validates, repairs, trims and formats UTF-8 text for model files and messages. `decode_utf8_at`
 * does the decoding for the others: `is_valid_utf8`, `lossy_utf8` and `trim_unicode_whitespace`
 * each walk the text one decoded step at a time. They advance by the step's length whether or not
 * the step was valid, so each byte is visited once. `debug_quoted` and `backticked` build the
 * quoted forms that messages use, and `append_utf8` encodes a code point back into bytes.
 */
#include "core/src/base/text.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvix {

// The allowed range of the second byte depends on the lead byte; this excludes overlongs,
// surrogates and values past U+10FFFF in one place.
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
    // Casting to unsigned char keeps comparisons against 0x80 and above correct where char is
    // signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;
    // C0 and C1 could only encode values below 0x80, so they are excluded as overlong leads.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        // E0 with a second byte below A0 would encode a value below U+0800, and ED above 9F would
        // encode the surrogates U+D800..U+DFFF.
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        // F0 below 90 would encode a value below U+10000, and F4 above 8F would go past U+10FFFF.
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        // F5..FF and stray continuation bytes 80..BF are invalid one byte at a time.
        return {0, 1, false};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        const std::size_t i = pos + length;
        // `length` counts the lead byte plus the continuation bytes accepted so far, so a sequence
        // cut short reports the maximal invalid subpart, for example "\xE2\x82" at the end gives
        // length 2.
        if (i >= text.size()) return {0, length, false};
        const unsigned char low = k == 0 ? second_low : 0x80;
        const unsigned char high = k == 0 ? second_high : 0xBF;
        const unsigned char b = byte(i);
        if (b < low || b > high) return {0, length, false};
        // For E2 82 AC: the lead gives 2, then (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
        value = (value << 6) | (b & 0x3F);
        ++length;
    }
    return {value, length, true};
}

namespace {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    for (std::size_t pos = 0; pos < text.size();) {
        // Runs of ASCII, the bulk of a model file, are checked eight bytes at a time.
        if (pos + sizeof(std::uint64_t) <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, sizeof word);
            if ((word & kHighBits) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        const Utf8Step d = decode_utf8_at(text, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Step d = decode_utf8_at(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            // One replacement character stands for the whole invalid subpart: "a\xE2\x82b" becomes
            // 'a', U+FFFD, 'b', because the step at E2 has length 2.
            out.append("\xEF\xBF\xBD");
        }
        pos += d.length;
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Text that begins and ends with visible ASCII, the usual case, has nothing to trim.
    const auto visible_ascii = [](char c) { return c > ' ' && c < '\x7F'; };
    if (!text.empty() && visible_ascii(text.front()) && visible_ascii(text.back())) return text;
    // One forward scan: invalid bytes count as content, so they are never trimmed.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step d = decode_utf8_at(text, pos);
        if (!d.valid || !is_unicode_whitespace(d.code_point)) {
            if (first == text.size()) first = pos;
            // `first` marks where the first content character starts and `end` where the last one
            // ends, so inner whitespace is kept.
            end = pos + d.length;
        }
        pos += d.length;
    }
    // Empty or all-whitespace text yields an empty view at the end of `text`.
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, end - first);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Lowering ASCII letters never changes the length, so sizes that differ cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string backticked(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '`';
    out += text;
    out += '`';
    return out;
}

namespace {

void append_hex_escape(std::string& out, unsigned value) {
    char digits[8];
    // Base-16 digits are lower case with no leading zeros; the values passed here are at most
    // 0x9F, so eight digits are plenty.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
    out += "\\u{";
    out.append(digits, end);
    out += '}';
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // `continue` skips the generic handling below for the escapes with short forms.
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // At the end of the text `next` is 0, so a lone trailing C2 is copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7f) {
            append_hex_escape(out, byte);
        } else if (byte == 0xc2 && next >= 0x80 && next < 0xa0) {
            // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
            append_hex_escape(out, next);
            // The C2 lead has been consumed, so the continuation byte written as hex is skipped
            // too.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For U+00E9: 0xE9>>6 = 3 gives C3, and 0xE9&0x3F = 0x29 gives A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tarvix
