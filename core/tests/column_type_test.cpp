/*
 * Checks parse_column_type two ways: a table of accepted spellings with the DataType each must
 * yield, and a list of inputs that must fail. Type names match without regard to case after
 * surrounding whitespace is trimmed. decimal(p,s) also takes signs, leading zeros and spaces
 * around its two numbers. Every failure returns one message that quotes the input exactly as
 * given, even when it is empty or only whitespace.
 */
#include "core/src/model/column_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvix {
namespace {

// The narrowing casts are only meant for the in-range values these cases pass in.
DataType decimal(int precision, int scale) {
    return DataType{TypeKind::Decimal128, static_cast<std::uint8_t>(precision),
                    static_cast<std::int8_t>(scale)};
}

TEST(ParseColumnType, AcceptsTheNamedTypes) {
    struct Case {
        std::string_view text;
        DataType expected;
    };
    // The accepted decimals bound precision to 1..38 and scale to 0..precision. decimal(38,38) and
    // decimal(5,-0) pass, while the list below rejects 39, 0, a scale of 11 with precision 10, and
    // -1.
    const Case cases[] = {
        {"bool", {TypeKind::Boolean}},
        {"Boolean", {TypeKind::Boolean}},
        {"int8", {TypeKind::Int8}},
        {"int16", {TypeKind::Int16}},
        {"int32", {TypeKind::Int32}},
        {"int64", {TypeKind::Int64}},
        {"  Int64 ", {TypeKind::Int64}},
        {"uint8", {TypeKind::UInt8}},
        {"uint16", {TypeKind::UInt16}},
        {"uint32", {TypeKind::UInt32}},
        {"UINT64", {TypeKind::UInt64}},
        {"float32", {TypeKind::Float32}},
        {"float64", {TypeKind::Float64}},
        {"STRING", {TypeKind::Utf8}},
        {"binary", {TypeKind::Binary}},
        {"date", {TypeKind::Date32}},
        {"time", {TypeKind::Time64Microsecond}},
        {"timestamp", {TypeKind::TimestampMicrosecond}},
        {"\xE3\x80\x80"
         "date\t\n",
         {TypeKind::Date32}},
        {"decimal(10,2)", decimal(10, 2)},
        {"DECIMAL( 10 , 2 )", decimal(10, 2)},
        {"decimal(+10,+2)", decimal(10, 2)},
        {"Decimal(010,002)", decimal(10, 2)},
        {"decimal(38,38)", decimal(38, 38)},
        {"decimal(1,0)", decimal(1, 0)},
        {"decimal(5,-0)", decimal(5, 0)},
        {"decimal(\xC2\xA0"
         "12,\xE2\x80\x83"
         "3)",
         decimal(12, 3)},
    };
    // The message after ASSERT_TRUE is evaluated only when the assertion fails, so parsed.error()
    // is reached only when there is no value.
    for (const Case& c : cases) {
        const auto parsed = parse_column_type(c.text);
        ASSERT_TRUE(parsed.has_value()) << "`" << c.text << "`: " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << "`" << c.text << "`";
    }
}

// decimal(256,2) and decimal(300,2) must fail rather than wrap in the uint8 field to 0 and 44.
// decimal(10,128) must fail rather than wrap to -128 in the int8 scale. So range checks have to
// happen on the full number before it is narrowed.
TEST(ParseColumnType, RejectsEverythingElseWithTheInputUnchanged) {
    const std::string_view rejected[] = {
        "int",
        "integer",
        "float",
        "double",
        "text",
        "varchar",
        "float16",
        "datetime",
        "decimal",
        "timestamp(ms)",
        "timestamptz",
        "",
        "   ",
        "\t\n",
        "Int 64",
        "int64,",
        "\xE2\x80\x8Bint64",  // zero width space is not trimmed
        "decimal(39,2)",
        "decimal(0,0)",
        "decimal(10,11)",
        "decimal(10,-1)",
        "decimal(10)",
        "decimal(,2)",
        "decimal(10,)",
        "decimal(10,2,3)",
        "decimal (10,2)",
        "decimal(10,2",
        "decimal()",
        "decimal(300,2)",
        "decimal(256,2)",
        "decimal(-1,0)",
        "decimal(10,128)",
        "decimal(10,-129)",
        "decimal(+,2)",
        "decimal(10,+-2)",
        "decimal(1 0,2)",
        "decimal(99999999999999999999,2)",
        "decimal(10,2)x",
        "xdecimal(10,2)",
        "decimal(10.5,2)",
        "decimal(10,2))",
    };
    for (std::string_view text : rejected) {
        const auto parsed = parse_column_type(text);
        ASSERT_FALSE(parsed.has_value()) << "`" << text << "`";
        // The expected text is built from the input itself, so empty and whitespace-only inputs
        // appear between the backticks unchanged.
        EXPECT_EQ(parsed.error(),
                  "unknown column type `" + std::string(text) +
                      "` (expected one of int8..int64, uint8..uint64, float32, float64, "
                      "decimal(p,s), string, bool, date, timestamp, time, binary)")
            << "`" << text << "`";
    }
}

}  // namespace
}  // namespace tarvix
