/*
 * Tests how scalar_value resolves a document's root scalar under the YAML core schema, and how
 * is_left_empty and is_null tell an omitted value from a written null. describe_root reads one
 * document, takes its first event and returns the describe() text of the resolved value, so a
 * collection root shows as sequence or map.
 */
#include "core/src/yaml/yaml_scalars.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {
namespace {

// The description of the single scalar (or collection) a document holds.
std::string describe_root(std::string_view yaml) {
    auto events = read_yaml_events(yaml);
    // A read failure becomes a string too, so a case whose document does not parse fails the
    // comparison instead of stopping the test.
    if (!events) return "error: " + events.error().message;
    // front() is the root node's own event, so a collection root gives its start event.
    return scalar_value(events->front()).found().describe();
}

TEST(YamlScalar, ResolvesByTheCoreSchema) {
    struct Case {
        std::string_view yaml;
        std::string expected;
    };
    const Case cases[] = {
        {"~", "unit value"},
        {"null", "unit value"},
        {"Null", "unit value"},
        {"NULL", "unit value"},
        {"nULL", "string \"nULL\""},
        {"true", "boolean `true`"},
        {"True", "boolean `true`"},
        {"FALSE", "boolean `false`"},
        {"tRUE", "string \"tRUE\""},
        // YAML 1.1 booleans are plain text under the core schema.
        {"yes", "string \"yes\""},
        {"no", "string \"no\""},
        {"on", "string \"on\""},
        {"off", "string \"off\""},
        {"5", "integer `5`"},
        {"+5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"007", "integer `7`"},
        {"0o17", "integer `15`"},
        {"0x1F", "integer `31`"},
        {"0o8", "string \"0o8\""},
        {"0xG", "string \"0xG\""},
        {"-0x1", "string \"-0x1\""},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        // Past 64 bits an integer is still an integer, up to 128 bits of magnitude.
        {"18446744073709551616", "integer `18446744073709551616`"},
        {"-9223372036854775809", "integer `-9223372036854775809`"},
        {"+000340282366920938463463374607431768211455",
         "integer `340282366920938463463374607431768211455`"},
        {"-340282366920938463463374607431768211455",
         "integer `-340282366920938463463374607431768211455`"},
        {"0x10000000000000000", "integer `18446744073709551616`"},
        {"0xffffffffffffffffffffffffffffffff", "integer `340282366920938463463374607431768211455`"},
        // Past 128 bits a decimal run reads as a float, other bases as text.
        {"340282366920938463463374607431768211456",
         "floating point `340282366920938463463374607431768211456.0`"},
        {"0x100000000000000000000000000000000", "string \"0x100000000000000000000000000000000\""},
        {"1.5", "floating point `1.5`"},
        {"1.", "floating point `1.0`"},
        {".5", "floating point `0.5`"},
        {"-1e3", "floating point `-1000.0`"},
        {"1E-2", "floating point `0.01`"},
        {"1e400", "floating point `inf`"},
        {"1e-400", "floating point `0.0`"},
        {".inf", "floating point `inf`"},
        {"-.Inf", "floating point `-inf`"},
        {".NAN", "floating point `NaN`"},
        {".", "string \".\""},
        {"1e", "string \"1e\""},
        {"1_000", "string \"1_000\""},
        {"'5'", "string \"5\""},
        {"\"true\"", "string \"true\""},
        {"!!str 5", "string \"5\""},
        {"!!str ~", "string \"~\""},
        {"[1]", "sequence"},
        {"{a: 1}", "map"},
    };
    // The table's rules, checked case by case: null and boolean words match only in lowercase,
    // capitalized or all-caps form. A sign is allowed only on decimal integers, so "-0x1" stays
    // text. Leading zeros are decimal, so 007 is 7. 0o17 is 1*8+7 = 15, and 0x1F is 16+15 = 31.
    // Quoting or a !!str tag always keeps the text as a string.
    for (const Case& c : cases) {
        EXPECT_EQ(describe_root(c.yaml), c.expected) << c.yaml;
    }
}

TEST(YamlScalar, TellsLeftEmptyFromNull) {
    struct Case {
        std::string_view yaml;
        bool left_empty;
        bool null;
    };
    const Case cases[] = {
        {"a:", true, true},      {"a: ~", false, true},      {"a: null", false, true},
        {"a: ''", false, false}, {"a: !!str", false, false}, {"a: !!null", false, true},
        {"a: &x", true, true},
    };
    for (const Case& c : cases) {
        auto events = read_yaml_events(c.yaml);
        ASSERT_TRUE(events) << c.yaml << ": " << events.error().message;
        // Index 2 is the value after the mapping start and the key. A bare "a:", or one with only
        // an anchor, is left empty and null. Written ~, null and !!null are null but not left
        // empty. '' and a bare !!str are neither.
        const YamlEvent& value = (*events)[2];
        EXPECT_EQ(is_left_empty(value), c.left_empty) << c.yaml;
        EXPECT_EQ(is_null(value), c.null) << c.yaml;
    }
}

}  // namespace
}  // namespace tarvix
