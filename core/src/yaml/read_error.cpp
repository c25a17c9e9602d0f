/*
 * Builds the fixed wording of every reading failure: each ReadError factory pairs a kind with a
 * message assembled from backticked names, Unexpected::describe and key_list. describe renders the
 * found value by its kind, using float_text for floats and wide_text for integers past 64 bits.
 * key_list formats the expected names through join_key_list, taking either plain names or
 * enumeration spellings.
 */
#include "core/src/yaml/read_error.hpp"

#include <charconv>
#include <cmath>

#include "core/src/base/text.hpp"

namespace tarvix {
namespace {

// Shortest text that reads back as the same value, never in exponent form, and with ".0"
// added to whole numbers so a float never looks like an integer.
std::string float_text(double value) {
    // Handled first because neither text has a '.', so the step below would otherwise turn "inf"
    // into "inf.0".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Big enough for the longest fixed-form double: the smallest subnormal needs about 327
    // characters with its sign, the largest finite value about 310.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, ec == std::errc{} ? end : buffer);
    // Shortest fixed form prints 3.0 as "3" and 1e20 as twenty-one digits; both get ".0" appended.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// `project` maps each element to its text; one name gives "`a`", two give "`a` or `b`", three or
// more give "one of `a`, `b`, `c`", and an empty list gives "".
template <class Names, class Project>
std::string join_key_list(const Names& names, Project project) {
    if (names.size() == 2) {
        return backticked(project(names[0])) + " or " + backticked(project(names[1]));
    }
    std::string out = names.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += backticked(project(names[i]));
    }
    return out;
}

// The decimal digits of a 128-bit magnitude given as two 64-bit halves.
std::string wide_text(bool negative, std::uint64_t high, std::uint64_t low) {
    // __extension__ keeps pedantic builds from warning about the compiler's 128-bit type.
    __extension__ using Wide = unsigned __int128;
    Wide value = (static_cast<Wide>(high) << 64) | low;
    std::string digits;
    // Digits come out least significant first, so each is inserted at the front; do-while makes a
    // zero magnitude give "0". For example, high 1 and low 0 give 18446744073709551616.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return negative ? "-" + digits : digits;
}

}  // namespace

std::string Unexpected::describe() const {
    switch (kind) {
        case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer " + backticked(std::to_string(unsigned_value));
        case Kind::Signed: return "integer " + backticked(std::to_string(signed_value));
        case Kind::Wide:
            return "integer " + backticked(wide_text(negative, high_bits, unsigned_value));
        case Kind::Float: return "floating point " + backticked(float_text(float_value));
        // Strings are quoted rather than backticked, unlike the other values.
        case Kind::Str: return "string " + debug_quoted(text);
        case Kind::Unit: return "unit value";
        case Kind::Null: return "null";
        case Kind::Sequence: return "sequence";
        case Kind::Map: return "map";
    }
    // Reached only for a kind value outside the enumerators.
    return "unit value";
}

ReadError ReadError::missing_field(std::string_view field) {
    return {Kind::MissingField, "missing field " + backticked(field)};
}

ReadError ReadError::duplicate_field(std::string_view field) {
    return {Kind::DuplicateField, "duplicate field " + backticked(field)};
}

// For example, "unknown field `x`, expected `a` or `b`".
ReadError ReadError::unknown_field(std::string_view field,
                                   std::span<const std::string_view> expected) {
    return {Kind::UnknownField,
            "unknown field " + backticked(field) + ", expected " + key_list(expected)};
}

ReadError ReadError::unknown_variant(std::string_view variant, std::span<const EnumName> expected) {
    return {Kind::UnknownVariant,
            "unknown variant " + backticked(variant) + ", expected " + key_list(expected)};
}

// Differs from invalid_value only in kind and prefix, e.g. "invalid type: integer `5`, expected a
// string".
ReadError ReadError::invalid_type(const Unexpected& found, std::string_view expected) {
    return {Kind::InvalidType,
            "invalid type: " + found.describe() + ", expected " + std::string(expected)};
}

ReadError ReadError::invalid_value(const Unexpected& found, std::string_view expected) {
    return {Kind::InvalidValue,
            "invalid value: " + found.describe() + ", expected " + std::string(expected)};
}

ReadError ReadError::invalid_length(std::size_t length, std::string_view expected) {
    return {Kind::InvalidLength,
            "invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

std::string key_list(std::span<const std::string_view> names) {
    return join_key_list(names, [](std::string_view name) { return name; });
}

std::string key_list(std::span<const EnumName> names) {
    return join_key_list(names, [](const EnumName& name) { return name.spelling; });
}

}  // namespace tarvix
