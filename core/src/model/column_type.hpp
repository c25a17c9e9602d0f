#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarvix {

// The logical column types, named as in the Arrow type system.
enum class TypeKind {
    Boolean,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Utf8,
    Binary,
    Date32,
    Time64Microsecond,
    TimestampMicrosecond,
    Decimal128,
};

struct DataType {
    TypeKind kind = TypeKind::Utf8;
    std::uint8_t precision = 0;  // Decimal128 only
    std::int8_t scale = 0;       // Decimal128 only
    friend bool operator==(const DataType&, const DataType&) = default;
};

// Parses a column's `type` text; the error is the whole user-facing message.
std::expected<DataType, std::string> parse_column_type(std::string_view text);

// True when `text` is a date or timestamp type.
bool is_time_type(std::string_view text);

}  // namespace tarvix
