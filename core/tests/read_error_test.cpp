/*
 * Tests the wording of read errors. It covers how a list of accepted names is phrased, how an
 * unexpected value is described by its kind, how each error kind builds its message, and that an
 * error's message survives the loss of the text it quoted.
 */
#include "core/src/yaml/read_error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {
namespace {

// One name is shown alone in backticks, two are joined by `or`, and three or more become `one of`
// followed by a comma-separated list.
TEST(KeyList, FormatsByCount) {
    struct Case {
        std::vector<std::string_view> names;
        std::string expected;
    };
    const Case cases[] = {
        {{"a"}, "`a`"},
        {{"local", "remote"}, "`local` or `remote`"},
        {{"a", "b", "c"}, "one of `a`, `b`, `c`"},
        {{"metrics", "dimensions", "filters", "grain", "order_by", "limit"},
         "one of `metrics`, `dimensions`, `filters`, `grain`, `order_by`, `limit`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_list(c.names), c.expected) << c.expected;
    }
}

TEST(KeyList, UsesEnumerationSpellings) {
    EXPECT_EQ(key_list(written_names<TimeGrain>()),
              "one of `hour`, `day`, `week`, `month`, `quarter`, `year`");
    // Print names differ from spellings here; the list must show spellings.
    EXPECT_EQ(key_list(enum_names<Cardinality>()),
              "one of `one_to_one`, `one_to_many`, `many_to_one`, `many_to_many`");
}

// `of_wide` takes a sign and then the high and low 64-bit halves. High 1 and low 0 give 2^64,
// which is 18446744073709551616, and both halves all ones with the sign set give the negative of
// 2^128 minus 1.
TEST(Unexpected, DescribesEachKind) {
    struct Case {
        Unexpected found;
        std::string expected;
    };
    // Integers print in full decimal. A float with no fraction gets `.0` and never an exponent, so
    // 1e20 prints all its digits, and infinities and NaN have fixed spellings. Only strings are
    // shown in double quotes rather than backticks.
    const Case cases[] = {
        {Unexpected::of_bool(true), "boolean `true`"},
        {Unexpected::of_bool(false), "boolean `false`"},
        {Unexpected::of_unsigned(18446744073709551615u), "integer `18446744073709551615`"},
        {Unexpected::of_signed(std::numeric_limits<std::int64_t>::min()),
         "integer `-9223372036854775808`"},
        {Unexpected::of_wide(false, 1, 0), "integer `18446744073709551616`"},
        {Unexpected::of_wide(true, ~0ull, ~0ull),
         "integer `-340282366920938463463374607431768211455`"},
        {Unexpected::of_float(1.5), "floating point `1.5`"},
        {Unexpected::of_float(1000.0), "floating point `1000.0`"},
        {Unexpected::of_float(-0.00012), "floating point `-0.00012`"},
        {Unexpected::of_float(1e20), "floating point `100000000000000000000.0`"},
        {Unexpected::of_float(std::numeric_limits<double>::infinity()), "floating point `inf`"},
        {Unexpected::of_float(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
        {Unexpected::of_float(std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`"},
        {Unexpected::of_str("text"), "string \"text\""},
        {Unexpected::of_str(""), "string \"\""},
        {Unexpected::unit(), "unit value"},
        {Unexpected::null(), "null"},
        {Unexpected::sequence(), "sequence"},
        {Unexpected::map(), "map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.found.describe(), c.expected) << c.expected;
    }
}

TEST(ReadError, ComposesEachMessageWithItsKind) {
    const std::array<std::string_view, 2> join_keys{"local", "remote"};
    struct Case {
        ReadError error;
        ReadError::Kind kind;
        std::string expected;
    };
    // Each factory sets the kind and builds the message. Field errors name the field in backticks,
    // and `unknown_field` and `unknown_variant` add `expected` and the key list. The type, value
    // and length errors put the description or count they found before `expected` and the given
    // text.
    const Case cases[] = {
        {ReadError::missing_field("type"), ReadError::Kind::MissingField, "missing field `type`"},
        {ReadError::duplicate_field("name"), ReadError::Kind::DuplicateField,
         "duplicate field `name`"},
        {ReadError::unknown_field("side", join_keys), ReadError::Kind::UnknownField,
         "unknown field `side`, expected `local` or `remote`"},
        {ReadError::unknown_variant("Deprecated", enum_names<Status>()),
         ReadError::Kind::UnknownVariant,
         "unknown variant `Deprecated`, expected one of `certified`, `experimental`, "
         "`deprecated`"},
        {ReadError::invalid_type(Unexpected::unit(), "struct Source"), ReadError::Kind::InvalidType,
         "invalid type: unit value, expected struct Source"},
        {ReadError::invalid_type(Unexpected::null(), "a boolean"), ReadError::Kind::InvalidType,
         "invalid type: null, expected a boolean"},
        {ReadError::invalid_value(Unexpected::of_unsigned(70000), "u16"),
         ReadError::Kind::InvalidValue, "invalid value: integer `70000`, expected u16"},
        {ReadError::invalid_value(Unexpected::map(), "map with a single key"),
         ReadError::Kind::InvalidValue, "invalid value: map, expected map with a single key"},
        {ReadError::invalid_length(0, "struct Query with 6 elements"),
         ReadError::Kind::InvalidLength, "invalid length 0, expected struct Query with 6 elements"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.expected);
        EXPECT_EQ(c.error.kind(), c.kind) << c.expected;
    }
}

TEST(ReadError, KeepsTheFoundTextAfterTheSourceIsGone) {
    std::string source = "a \"quoted\" value";
    // The message shows the string with its inner quotes escaped. Overwriting `source` afterwards
    // must not change that message, so the error cannot rely on the source's storage.
    const ReadError error = ReadError::invalid_type(Unexpected::of_str(source), "u64");
    source.assign(source.size(), 'x');
    EXPECT_EQ(error.message(), R"(invalid type: string "a \"quoted\" value", expected u64)");
}

}  // namespace
}  // namespace tarvix
