/*
 * Resolves libyaml scalar events to typed values under the YAML 1.2 core schema, and turns those
 * values into the Unexpected form that error messages quote. scalar_value tries its rules in a
 * fixed order and the first match wins: quoting or a str tag first, then null, bool, integer,
 * float and the special float words, with a string as the fallback. Integers keep a 128-bit
 * magnitude and a separate sign, which found() later narrows. Strings are views into the event's
 * text, so a YamlScalar must not outlive its event.
 */
#include "core/src/yaml/yaml_scalars.hpp"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include "core/src/base/text.hpp"

namespace tarvix {
namespace {

// The resolved tag of `!!str`. An event with this tag stays a string even when plain, so `!!str
// 12` is text and `!!str null` is not null.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

using Magnitude = YamlScalar::Magnitude;

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (text == word) return true;
    }
    return false;
}

// Empty text is rejected, so a bare sign or a lone "0x" never counts as a number.
bool all_digits(std::string_view text, int base) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool digit = base == 8    ? (c >= '0' && c <= '7')
                           : base == 16 ? hex_digit_value(c) >= 0
                                        : (c >= '0' && c <= '9');
        if (!digit) return false;
    }
    return true;
}

// The digits' value, or nullopt past 128 bits.
std::optional<Magnitude> parse_magnitude(std::string_view digits, int base) {
    constexpr Magnitude kMax = ~Magnitude{0};
    Magnitude value = 0;
    for (char c : digits) {
        // Octal and decimal digits are hexadecimal digits of the same value.
        const auto digit = static_cast<unsigned>(hex_digit_value(c));
        // The check comes before the multiply: value * base + digit fits only if value <= (max -
        // digit) / base, so the 128-bit result never wraps. Callers must have checked the digits
        // for the base first.
        if (value > (kMax - digit) / static_cast<unsigned>(base)) return std::nullopt;
        value = value * static_cast<unsigned>(base) + digit;
    }
    return value;
}

YamlScalar of_kind(YamlScalar::Kind kind) {
    YamlScalar value;
    value.kind = kind;
    return value;
}

YamlScalar of_integer(bool negative, Magnitude magnitude) {
    YamlScalar value = of_kind(YamlScalar::Kind::Integer);
    value.negative = negative;
    value.magnitude = magnitude;
    return value;
}

YamlScalar of_float(double number) {
    YamlScalar value = of_kind(YamlScalar::Kind::Float);
    value.number = number;
    return value;
}

YamlScalar of_str(std::string_view text) {
    YamlScalar value = of_kind(YamlScalar::Kind::Str);
    value.text = text;
    return value;
}

YamlScalar of_bool(bool boolean) {
    YamlScalar value = of_kind(YamlScalar::Kind::Bool);
    value.boolean = boolean;
    return value;
}

// The core schema's float form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits();
        // A lone dot, with or without a sign, has no digits on either side and is rejected; "1."
        // and ".5" both pass.
        if (whole == 0 && fraction == 0) return false;
    } else if (whole == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

double parse_float(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    // The sign is taken off before from_chars and put back at the end, because from_chars does not
    // accept a leading '+'.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars only reports out of range, not which way. A '-' right after the exponent marker
    // is read as underflow to zero, and anything else as infinity: "1e-400" gives 0.0 and "-1e400"
    // gives -infinity.
    if (ec == std::errc::result_out_of_range) {
        const auto exponent = text.find_first_of("eE");
        const bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() &&
                          text[exponent + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

// Integers of up to 128 bits of magnitude stay integers, so that a range check can name them;
// longer decimal runs read as floats and longer octal or hexadecimal runs as text.
std::optional<YamlScalar> integer_value(std::string_view text) {
    // Only the lowercase prefixes are recognised, and these forms take no sign. So "-0x10" fails
    // the decimal digit check below and ends up a string.
    if (text.starts_with("0o") || text.starts_with("0x")) {
        const int base = text[1] == 'o' ? 8 : 16;
        const std::string_view digits = text.substr(2);
        if (!all_digits(digits, base)) return std::nullopt;
        if (auto value = parse_magnitude(digits, base)) return of_integer(false, *value);
        // An octal or hexadecimal run wider than 128 bits gives nullopt. is_float_text then
        // rejects the prefix, so scalar_value keeps it as text.
        return std::nullopt;
    }
    const bool negative = text.starts_with('-');
    const std::string_view digits =
        text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
    if (!all_digits(digits, 10)) return std::nullopt;
    if (auto magnitude = parse_magnitude(digits, 10)) return of_integer(negative, *magnitude);
    // A decimal run wider than 128 bits, such as forty nines, becomes a float read from the full
    // text, sign included.
    return of_float(parse_float(text));
}

// An integer as the narrowest kind that holds it.
Unexpected integer_found(bool negative, Magnitude magnitude) {
    constexpr Magnitude kU64Max = std::numeric_limits<std::uint64_t>::max();
    // 2^63 is the one negative magnitude that fits int64 but whose negation as an int64 would
    // overflow, hence the special case. "-0" gives signed 0.
    constexpr Magnitude kMinMagnitude = Magnitude{1} << 63;
    if (!negative && magnitude <= kU64Max) {
        return Unexpected::of_unsigned(static_cast<std::uint64_t>(magnitude));
    }
    if (negative && magnitude <= kMinMagnitude) {
        return Unexpected::of_signed(magnitude == kMinMagnitude
                                         ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude));
    }
    // Wider values are split into high and low 64-bit halves: 2^64 gives high 1 and low 0.
    return Unexpected::of_wide(negative, static_cast<std::uint64_t>(magnitude >> 64),
                               static_cast<std::uint64_t>(magnitude));
}

}  // namespace

Unexpected YamlScalar::found() const {
    switch (kind) {
        case Kind::Null: return Unexpected::unit();
        case Kind::Bool: return Unexpected::of_bool(boolean);
        case Kind::Integer: return integer_found(negative, magnitude);
        case Kind::Float: return Unexpected::of_float(number);
        case Kind::Str: return Unexpected::of_str(text);
        case Kind::Sequence: return Unexpected::sequence();
        case Kind::Map: return Unexpected::map();
    }
    return Unexpected::unit();
}

bool is_left_empty(const YamlEvent& event) {
    return event.kind == YamlEventKind::Scalar && event.plain && event.text.empty() &&
           event.tag.empty();
}

bool is_null(const YamlEvent& event) {
    // Another tag, such as a local one, does not stop a plain null word from being null; only the
    // str tag does.
    return event.kind == YamlEventKind::Scalar && event.plain && event.tag != kStrTag &&
           is_one_of(event.text, {"", "~", "null", "Null", "NULL"});
}

YamlScalar scalar_value(const YamlEvent& event) {
    switch (event.kind) {
        case YamlEventKind::SequenceStart: return of_kind(YamlScalar::Kind::Sequence);
        case YamlEventKind::MappingStart: return of_kind(YamlScalar::Kind::Map);
        case YamlEventKind::Scalar: break;
        // End and alias events have no value of their own and read as Null.
        default: return of_kind(YamlScalar::Kind::Null);
    }
    const std::string_view text = event.text;
    if (!event.plain || event.tag == kStrTag) return of_str(text);
    // Null is checked first so that an empty plain scalar reads as Null instead of falling through
    // to the string case.
    if (is_null(event)) return of_kind(YamlScalar::Kind::Null);
    if (is_one_of(text, {"true", "True", "TRUE"})) return of_bool(true);
    if (is_one_of(text, {"false", "False", "FALSE"})) return of_bool(false);
    // Integers are tried before floats because is_float_text also accepts plain digit runs such as
    // "12".
    if (auto integer = integer_value(text)) return *integer;
    if (is_float_text(text)) return of_float(parse_float(text));
    if (is_one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
        return of_float(std::numeric_limits<double>::infinity());
    }
    if (is_one_of(text, {"-.inf", "-.Inf", "-.INF"})) {
        return of_float(-std::numeric_limits<double>::infinity());
    }
    if (is_one_of(text, {".nan", ".NaN", ".NAN"})) {
        return of_float(std::numeric_limits<double>::quiet_NaN());
    }
    // Anything unmatched stays text, so words such as "yes" or "on" are strings under this schema.
    return of_str(text);
}

}  // namespace tarvix
