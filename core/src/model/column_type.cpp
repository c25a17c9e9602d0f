/*
 * Parses a column's type text into a DataType. The text is trimmed and ASCII-lowered, matched
 * against a fixed table of plain type names, and otherwise tried as `decimal(p,s)`. Text matching
 * neither fails with one message listing the accepted forms. `is_time_type` reuses the parser and
 * answers true only for date and timestamp.
 */
#include "core/src/model/column_type.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "core/src/base/text.hpp"

namespace tarvix {

namespace {

// One spelling of a type without parameters. Several spellings may share a kind, as `bool` and
// `boolean` do.
struct PlainType {
    std::string_view name;
    TypeKind kind;
};

// Compared against already-lowered text, so every name here must be lowercase to match.
constexpr std::array<PlainType, 17> kPlainTypes{{
    {"bool", TypeKind::Boolean},
    {"boolean", TypeKind::Boolean},
    {"int8", TypeKind::Int8},
    {"int16", TypeKind::Int16},
    {"int32", TypeKind::Int32},
    {"int64", TypeKind::Int64},
    {"uint8", TypeKind::UInt8},
    {"uint16", TypeKind::UInt16},
    {"uint32", TypeKind::UInt32},
    {"uint64", TypeKind::UInt64},
    {"float32", TypeKind::Float32},
    {"float64", TypeKind::Float64},
    {"string", TypeKind::Utf8},
    {"binary", TypeKind::Binary},
    {"date", TypeKind::Date32},
    {"time", TypeKind::Time64Microsecond},
    {"timestamp", TypeKind::TimestampMicrosecond},
}};

// Precisions above this are refused, though the precision parse itself accepts up to 255.
constexpr int kMaxDecimalPrecision = 38;

// Quotes the text as the user gave it, before trimming and lowering.
std::string unknown_type_message(std::string_view text) {
    std::string message = "unknown column type `";
    message.append(text);
    message.append(
        "` (expected one of int8..int64, uint8..uint64, float32, float64, decimal(p,s), string, "
        "bool, date, timestamp, time, binary)");
    return message;
}

// An optional sign followed by one or more ASCII digits, with a value in [min, max].
std::optional<int> parse_bounded_integer(std::string_view text, bool allow_minus, int min,
                                         int max) {
    bool negative = false;
    // Only one sign is stripped, so `+-5` fails at the digit check. A lone sign leaves empty text
    // and fails.
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The bound keeps the accumulator small however many digits follow.
    const int limit = negative ? -min : max;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit: with max 255, `256` fails at its third digit, while `0000012`
        // passes as 12. With min -128 the limit for `-128` is 128, which passes.
        if (value > limit) return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<DataType> parse_decimal(std::string_view lowered) {
    constexpr std::string_view kOpen = "decimal(";
    // The size check comes first, so the argument length below (size minus 9) can never wrap.
    if (lowered.size() <= kOpen.size() || !lowered.starts_with(kOpen) || !lowered.ends_with(')')) {
        return std::nullopt;
    }
    const std::string_view args = lowered.substr(kOpen.size(), lowered.size() - kOpen.size() - 1);
    // Only the first comma splits, so `decimal(10,2,3)` leaves `2,3` as the scale text, which
    // fails the digit check.
    const std::size_t comma = args.find(',');
    if (comma == std::string_view::npos) return std::nullopt;

    // Each part is trimmed, so `decimal( 10 , 2 )` is accepted. The precision takes no minus sign.
    const auto precision =
        parse_bounded_integer(trim_unicode_whitespace(args.substr(0, comma)), false, 0, 255);
    const auto scale =
        parse_bounded_integer(trim_unicode_whitespace(args.substr(comma + 1)), true, -128, 127);
    if (!precision || !scale) return std::nullopt;
    if (*precision < 1 || *precision > kMaxDecimalPrecision) return std::nullopt;
    // `decimal(10,2)` gives precision 10 and scale 2. `decimal(5,6)` fails because the scale
    // exceeds the precision, and a parsed negative scale is refused here.
    if (*scale < 0 || *scale > *precision) return std::nullopt;
    return DataType{TypeKind::Decimal128, static_cast<std::uint8_t>(*precision),
                    static_cast<std::int8_t>(*scale)};
}

}  // namespace

std::expected<DataType, std::string> parse_column_type(std::string_view text) {
    const std::string lowered = ascii_lower(trim_unicode_whitespace(text));
    // Whitespace-only text fails with the same message.
    if (lowered.empty()) return std::unexpected(unknown_type_message(text));
    for (const PlainType& plain : kPlainTypes) {
        if (plain.name == lowered) return DataType{plain.kind};
    }
    if (auto decimal = parse_decimal(lowered)) return *decimal;
    return std::unexpected(unknown_type_message(text));
}

// Text that does not parse is not a time type. `time` also answers false; only date and timestamp
// count.
bool is_time_type(std::string_view text) {
    const auto parsed = parse_column_type(text);
    return parsed &&
           (parsed->kind == TypeKind::Date32 || parsed->kind == TypeKind::TimestampMicrosecond);
}

}  // namespace tarvix
