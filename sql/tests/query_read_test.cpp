/*
 * Tests how a query request is read from JSON in two stages. parse_json_text accepts only strict
 * JSON and reports faults with a line and column. read_query then turns the value into a Query,
 * with QueryMembers choosing between the basic and the extended set of members. Small helpers
 * reduce each outcome to one line, either "ok" with a summary or the error message, so the tables
 * compare plain strings. Later tests cover read_definition, parse_duration and query_json_schema:
 * every member the schema describes must read, and the schema's names must match those in the
 * reader's unknown-field error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sql/src/read/json_text.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {
namespace {

// "ok" for text that reads, otherwise the displayed error.
std::string syntax(std::string_view text) {
    auto value = parse_json_text(text);
    return value ? "ok" : value.error().display();
}

// Wraps inner in depth pairs of brackets, e.g. nested(2, "1") gives "[[1]]". It is used to probe
// the nesting limit.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Columns are 1-based characters on the line. In {"a": NaN} the N is the seventh character, hence
// column 7. At end of input the column is the length read so far, so empty text gives column 0.
TEST(QueryJsonText, RefusesWhatIsNotStrictJson) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Overflow is refused but underflow is not. A 1 followed by 400 zeros is out of range, while
    // 1e-999 and 400 ones with e-500 read. Nesting allows 127 levels: the 128th opening bracket
    // fails at column 128. An object opened at that depth counts the same, so 127 brackets and
    // then { also fail at column 128.
    const Case cases[] = {
        {R"({"metrics": ["a"], "limit": 5})", "ok"},
        {R"({"a": NaN})", "expected value at line 1 column 7"},
        {R"({"a": Infinity})", "expected value at line 1 column 7"},
        {R"([1, -Infinity])", "invalid number at line 1 column 6"},
        {R"({"a": nul})", "expected ident at line 1 column 10"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
        {R"({"a)", "EOF while parsing a string at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a": 1 "b": 2})", "expected `,` or `}` at line 1 column 9"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e999]", "number out of range at line 1 column 6"},
        {"[-1e999]", "number out of range at line 1 column 7"},
        {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 402"},
        {"[1e-999, 0." + std::string(400, '0') + "1, " + std::string(400, '1') + "e-500]", "ok"},
        {"[\"a\tb\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {R"(["\x"])", "invalid escape at line 1 column 4"},
        {R"(["\ud800"])", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"(["\udc00"])", "lone trailing surrogate in hex escape at line 1 column 8"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        {"[\n1,\n  x]", "expected value at line 3 column 3"},
        {nested(127), "ok"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
        {std::string(10000, '['), "recursion limit exceeded at line 1 column 128"},
        {std::string(127, '[') + "{\"a\": 1}" + std::string(127, ']'),
         "recursion limit exceeded at line 1 column 128"},
    };
    // Only the first 60 characters are printed, which keeps the 10000-bracket case readable on
    // failure.
    for (const Case& c : cases) EXPECT_EQ(syntax(c.text), c.expected) << c.text.substr(0, 60);
}

TEST(QueryJsonText, DecodesValues) {
    auto value = parse_json_text(
        R"({"s": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "u": 18446744073709551615,)"
        R"( "i": -9223372036854775808, "big": 18446744073709551616, "f": 1.5e1, "z": -0,)"
        R"( "t": true, "n": null, "dup": 1, "dup": 2})");
    // ASSERT stops the test before a failed value is dereferenced below.
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ((*value)["s"], "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_EQ((*value)["u"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ((*value)["i"].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE((*value)["big"].is_number_float());
    EXPECT_EQ((*value)["f"].get<double>(), 15.0);
    // "-0" has no fraction or exponent, so it reads as an integer rather than as -0.0.
    EXPECT_TRUE((*value)["z"].is_number_integer());
    EXPECT_EQ((*value)["t"], true);
    EXPECT_TRUE((*value)["n"].is_null());
    EXPECT_EQ((*value)["dup"], 2);  // a later member replaces an earlier one
}

// "ok" plus a summary of the query, or the reading error.
std::string read(std::string_view text) {
    auto value = parse_json_text(text);
    if (!value) return "syntax: " + value.error().display();
    // Uses the default member set. Its errors list the same six fields as QueryMembers::Basic, and
    // it requires metrics.
    auto query = read_query(*value);
    if (!query) return query.error().message();
    // Summary form: counts of metrics, dimensions and filters, the grain spelling or "-", each
    // sort key with "!" when descending, then the limit or "-". The empty query therefore gives
    // "ok m=0 d=0 f=0 g=- l=-".
    std::string out = "ok m=" + std::to_string(query->metrics.size()) +
                      " d=" + std::to_string(query->dimensions.size()) +
                      " f=" + std::to_string(query->filters.size());
    out += query->grain ? " g=" + std::string(spelling(*query->grain)) : " g=-";
    for (const OrderBy& o : query->order_by) out += " o=" + o.field + (o.desc ? "!" : "");
    out += query->limit ? " l=" + std::to_string(*query->limit) : " l=-";
    return out;
}

// Both the object form and the positional array form are read. Duplicate metrics are kept, so
// ["a", "a"] gives m=2. A null grain or limit means absent, and limit 0 stays distinct from
// absent. A grain may also be written as a one-key map with a null value, such as {"week": null}.
TEST(QueryRead, MembersTypesAndDefaults) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // A sort key reads from an object or from an array [field] or [field, desc]. A bare string is
    // refused. Because 18446744073709551616 already became a float in parse_json_text, the limit
    // error shows it as a floating point with ".0".
    const Case cases[] = {
        {R"({"metrics": []})", "ok m=0 d=0 f=0 g=- l=-"},
        {R"({"metrics": ["a", "a"], "dimensions": ["x"], "filters": ["y", "z"], "grain": "day",)"
         R"( "order_by": [{"field": "a", "desc": true}, {"field": "x"}, ["a"], ["x", true]],)"
         R"( "limit": 18446744073709551615})",
         "ok m=2 d=1 f=2 g=day o=a! o=x o=a o=x! l=18446744073709551615"},
        {R"({"metrics": ["a"], "grain": null, "limit": null})", "ok m=1 d=0 f=0 g=- l=-"},
        {R"({"metrics": ["a"], "grain": {"week": null}})", "ok m=1 d=0 f=0 g=week l=-"},
        {R"({"metrics": ["a"], "limit": 0})", "ok m=1 d=0 f=0 g=- l=0"},
        {R"({"dimensions": ["status"]})", "missing field `metrics`"},
        {R"({"metrics": ["revenue"], "group_by": []})",
         "unknown field `group_by`, expected one of `metrics`, `dimensions`, `filters`, `grain`, "
         "`order_by`, `limit`"},
        {R"({"metrics": ["a"], "order_by": [{"field": "a", "desc": null}]})",
         "invalid type: null, expected a boolean"},
        {R"({"metrics": ["a"], "order_by": [{"desc": true}]})", "missing field `field`"},
        {R"({"metrics": ["a"], "order_by": [{"field": "a", "asc": true}]})",
         "unknown field `asc`, expected `field` or `desc`"},
        {R"({"metrics": ["a"], "order_by": [{"field": 5}]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"metrics": ["a"], "order_by": ["a"]})",
         R"(invalid type: string "a", expected struct OrderBy)"},
        {R"({"metrics": ["a"], "order_by": [[]]})",
         "invalid length 0, expected struct OrderBy with 2 elements"},
        {R"({"metrics": ["a"], "order_by": [["a", true, 1]]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"metrics": ["a"], "order_by": {}})", "invalid type: map, expected a sequence"},
        {R"({"metrics": "day"})", R"(invalid type: string "day", expected a sequence)"},
        {R"({"metrics": null})", "invalid type: null, expected a sequence"},
        {R"({"metrics": [1.5]})", "invalid type: floating point `1.5`, expected a string"},
        {R"({"metrics": [false]})", "invalid type: boolean `false`, expected a string"},
        {R"({"metrics": [["a"]]})", "invalid type: sequence, expected a string"},
        {R"({"metrics": ["a"], "limit": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"metrics": ["a"], "limit": 1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"metrics": ["a"], "limit": 18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"({"metrics": ["a"], "limit": "5"})", R"(invalid type: string "5", expected u64)"},
        {R"({"metrics": ["a"], "grain": "Day"})",
         "unknown variant `Day`, expected one of `hour`, `day`, `week`, `month`, `quarter`, "
         "`year`"},
        {R"({"metrics": ["a"], "grain": 5})", "invalid type: integer `5`, expected string or map"},
        {R"({"metrics": ["a"], "grain": {"day": null, "week": null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"metrics": ["a"], "grain": {"day": 1}})", "invalid type: integer `1`, expected unit"},
        {R"("{\"metrics\": []}")",
         R"(invalid type: string "{\"metrics\": []}", expected struct Query)"},
        {"5", "invalid type: integer `5`, expected struct Query"},
        {"null", "invalid type: null, expected struct Query"},
        // Members are read in byte order of their names; `metrics` missing is reported last.
        {R"({"limit": -1, "aaa": 1})",
         "unknown field `aaa`, expected one of `metrics`, `dimensions`, "
         "`filters`, `grain`, `order_by`, `limit`"},
        {R"({"metrics": "x", "limit": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"limit": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"Metrics": []})",
         "unknown field `Metrics`, expected one of `metrics`, `dimensions`, "
         "`filters`, `grain`, `order_by`, `limit`"},
        // Positional form.
        {R"([["a"], ["x"], [], "day", [["a", true]], 3])", "ok m=1 d=1 f=0 g=day o=a! l=3"},
        {R"([["a"]])", "ok m=1 d=0 f=0 g=- l=-"},
        {"[]", "invalid length 0, expected struct Query with 6 elements"},
        {R"([[], [], [], null, [], null, 1])",
         "invalid length 7, expected fewer elements in array"},
        {R"(["a"])", R"(invalid type: string "a", expected a sequence)"},
        {R"([[], null])", "invalid type: null, expected a sequence"},
    };
    // The input text is printed on failure to name the case.
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// The extended members add `time_range`, read as a record of its own; the basic ones refuse it.
TEST(QueryRead, TimeRangeOnlyAmongTheExtendedMembers) {
    // Passes the member set explicitly. It prints each time-range bound or "-" when it is unset,
    // and "ok -" when time_range is absent or null.
    const auto read_range = [](std::string_view text, QueryMembers members) -> std::string {
        auto value = parse_json_text(text);
        if (!value) return "syntax: " + value.error().display();
        auto query = read_query(*value, members);
        if (!query) return query.error().message();
        if (!query->time_range) return "ok -";
        return "ok " + query->time_range->start.value_or("-") + ".." +
               query->time_range->end.value_or("-");
    };
    struct Case {
        std::string_view text;
        QueryMembers members;
        std::string_view expected;
    };
    // Short aliases keep the table rows on one or two lines.
    constexpr auto kBasic = QueryMembers::Basic;
    constexpr auto kExtended = QueryMembers::Extended;
    // The extended set adds `time_range`, `having` and `define`, and does not require metrics, so
    // {"time_range": {}} reads. A bound must be a real ISO 8601 date or timestamp, so 2024-02-30
    // is refused. In positional form the extended query takes up to nine elements: the eighth must
    // be a sequence and the ninth a map.
    const Case cases[] = {
        {R"({"metrics": [], "time_range": {"start": "2024-01-01", "end": null}})", kExtended,
         "ok 2024-01-01..-"},
        {R"({"metrics": [], "time_range": {"end": "2024-01-01 10:30"}})", kExtended,
         "ok -..2024-01-01 10:30"},
        {R"({"metrics": [], "time_range": null})", kExtended, "ok -"},
        {R"({"metrics": [], "time_range": {}})", kExtended, "ok -..-"},
        {R"({"metrics": [], "time_range": {"begin": "2024-01-01"}})", kExtended,
         "unknown field `begin`, expected `start` or `end`"},
        {R"({"metrics": [], "time_range": ["2024-01-01"]})", kExtended,
         "invalid type: sequence, expected struct TimeRange"},
        {R"({"metrics": [], "time_range": {"start": 5}})", kExtended,
         "invalid type: integer `5`, expected a string"},
        {R"({"metrics": [], "time_range": {"start": "2024-02-30"}})", kExtended,
         R"(invalid value: string "2024-02-30", expected an ISO 8601 date or timestamp)"},
        {R"({"metrics": [], "time_range": {}})", kBasic,
         "unknown field `time_range`, expected one of `metrics`, `dimensions`, `filters`, `grain`, "
         "`order_by`, `limit`"},
        {R"({"metrics": [], "span": {}})", kExtended,
         "unknown field `span`, expected one of `metrics`, `dimensions`, `filters`, `grain`, "
         "`order_by`, `limit`, `time_range`, `having`, `define`"},
        {R"({"time_range": {}})", kBasic,
         "unknown field `time_range`, expected one of `metrics`, "
         "`dimensions`, `filters`, `grain`, `order_by`, `limit`"},
        {R"({"time_range": {}})", kExtended, "ok -..-"},
        // Positional form: a seventh element.
        {R"([[], [], [], null, [], null, {"start": "2024-01-01"}])", kExtended, "ok 2024-01-01..-"},
        {"[]", kExtended, "invalid length 0, expected struct Query with 9 elements"},
        {R"([[], [], [], null, [], null, null, 1])", kExtended,
         "invalid type: integer `1`, expected a sequence"},
        {R"([[], [], [], null, [], null, null, [], 1])", kExtended,
         "invalid type: integer `1`, expected a map"},
        {R"([[], [], [], null, [], null, null, [], {}, 1])", kExtended,
         "invalid length 10, expected fewer elements in array"},
    };
    // The same text may appear twice with different member sets, so the expected string is what
    // tells them apart.
    for (const Case& c : cases) EXPECT_EQ(read_range(c.text, c.members), c.expected) << c.text;
}

// A sort key's `nulls` is an extended member: the basic members refuse it as they refuse any
// field they do not know.
TEST(QueryRead, NullsPlacementOnlyAmongTheExtendedMembers) {
    // Each sort key is printed as its field, "!" when descending, and "/first" or "/last" when a
    // nulls placement is set.
    const auto read_order = [](std::string_view text, QueryMembers members) -> std::string {
        auto value = parse_json_text(text);
        if (!value) return "syntax: " + value.error().display();
        auto query = read_query(*value, members);
        if (!query) return query.error().message();
        std::string out = "ok";
        for (const OrderBy& key : query->order_by) {
            out += " " + key.field + (key.desc ? "!" : "") +
                   (key.nulls ? "/" + std::string(spelling(*key.nulls)) : "");
        }
        return out;
    };
    constexpr auto kBasic = QueryMembers::Basic;
    constexpr auto kExtended = QueryMembers::Extended;
    // With extended members the array form of a sort key takes a third element, its nulls
    // placement, and an empty array reports 3 expected elements. A null "nulls" leaves the
    // placement unset, as key b shows.
    const std::tuple<std::string_view, QueryMembers, std::string_view> cases[] = {
        {R"({"metrics": [], "order_by": [{"field": "a", "desc": true, "nulls": "first"},)"
         R"( {"field": "b", "nulls": null}, ["c", false, "last"]]})",
         kExtended, "ok a!/first b c/last"},
        {R"({"metrics": [], "order_by": [{"field": "a", "nulls": "top"}]})", kExtended,
         "unknown variant `top`, expected `first` or `last`"},
        {R"({"metrics": [], "order_by": [{"field": "a", "nulls": 1}]})", kExtended,
         "invalid type: integer `1`, expected a string"},
        {R"({"metrics": [], "order_by": [[]]})", kExtended,
         "invalid length 0, expected struct OrderBy with 3 elements"},
        {R"({"metrics": [], "order_by": [{"field": "a", "nulls": "first"}]})", kBasic,
         "unknown field `nulls`, expected `field` or `desc`"},
        {R"({"metrics": [], "order_by": [["a", true, "first"]]})", kBasic,
         "invalid length 3, expected fewer elements in array"},
    };
    // The member set is passed per call, so one table can mix both readers.
    for (const auto& [text, members, expected] : cases) {
        EXPECT_EQ(read_order(text, members), expected) << text;
    }
    // A basic reading after an extended one on the same thread is basic again, and the reverse.
    EXPECT_EQ(read_order(R"({"metrics": [], "order_by": [["a", true, "first"]]})", kBasic),
              "invalid length 3, expected fewer elements in array");
    // The same array now reads, with desc true and nulls first taken from its second and third
    // elements.
    EXPECT_EQ(read_order(R"({"metrics": [], "order_by": [["a", true, "first"]]})", kExtended),
              "ok a!/first");
}

// One reader for every kind of definition, as a query's `define` and a project's definition
// files use it: what each body reads to, and the first fault of each body that does not read.
TEST(QueryRead, DefinitionsOfEveryKind) {
    using nlohmann::json;
    // Reads a body under the name "p". On failure it reports the message and returns a default
    // Period, so the comparison that follows fails instead of crashing.
    const auto period = [](const json& body) {
        auto read = read_definition("p", body);
        EXPECT_TRUE(read.has_value())
            << body.dump() << ": " << (read ? "" : read.error().message());
        return read && read->period ? *read->period : Period{};
    };
    // An offset of "1 year" becomes an Offset period whose length is one Year.
    EXPECT_EQ(period({{"metric", "m"}, {"offset", "1 year"}}),
              (Period{"m", PeriodKind::Offset, {1, TimeGrain::Year}, TimeGrain::Year}));
    // "36 hours" keeps its count and unit as given rather than converting to days.
    EXPECT_EQ(period({{"metric", "t.m"}, {"window", "36 hours"}}).length,
              (Duration{36, TimeGrain::Hour}));
    EXPECT_EQ(period({{"metric", "m"}, {"to_grain", "quarter"}}).to_grain, TimeGrain::Quarter);
    EXPECT_EQ(period({{"metric", "m"}, {"cumulative", true}, {"fill_nulls_with", 0}}).kind,
              PeriodKind::Cumulative);
    // A derived definition keeps its expression text. fill_nulls_with 0.5 is stored as the string
    // "0.5", and it has no period.
    auto derived = read_definition("d", {{"expr", "a / b"}, {"fill_nulls_with", 0.5}});
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(*derived, (Definition{"d", "a / b", "0.5", std::nullopt}));

    struct Case {
        json body;
        std::string message;
    };
    // A metric definition needs exactly one of `offset`, `window`, `to_grain` and `cumulative`,
    // and `expr` and `metric` exclude each other. `cumulative` must be the literal true, so 1 is
    // refused. `to_grain` accepts `second` and `minute`, which the query grain's list of variants
    // lacks. A window count runs from 1 to 99999.
    const Case refused[] = {
        {json::array(), "invalid type: sequence, expected struct Definition"},
        {{{"metric", "m"}},
         "invalid value: map, expected a `metric` definition with one of "
         "`offset`, `window`, `to_grain` and `cumulative`"},
        {{{"offset", "1 day"}}, "missing field `metric`"},
        {{{"fill_nulls_with", 1}}, "missing field `expr`"},
        {{{"expr", "a"}, {"metric", "m"}, {"cumulative", true}},
         "invalid value: map, expected a definition with either `expr` or `metric`, not both"},
        {{{"metric", "m"}, {"cumulative", true}, {"offset", "1 day"}},
         "invalid value: map, expected a definition with one of `offset`, `window`, `to_grain` "
         "and `cumulative`, not both `cumulative` and `offset`"},
        {{{"metric", "m"}, {"cumulative", 1}}, "invalid value: integer `1`, expected true"},
        {{{"metric", "m"}, {"to_grain", "era"}},
         "unknown variant `era`, expected one of `second`, `minute`, `hour`, `day`, `week`, "
         "`month`, `quarter`, "
         "`year`"},
        {{{"metric", "m"}, {"window", "7 dayz"}},
         "invalid value: string \"7 dayz\", expected a duration: a count from 1 to 99999 and a "
         "grain, e.g. \"7 days\" or \"1 year\""},
    };
    // ASSERT_FALSE stops before error() is called on a result that did read.
    for (const Case& c : refused) {
        auto read = read_definition("p", c.body);
        ASSERT_FALSE(read.has_value()) << c.body.dump();
        EXPECT_EQ(read.error().message(), c.message) << c.body.dump();
    }
}

// A duration is a count from 1 to 99999 with no leading zero, exactly one space, and a lower-case
// grain in singular or plural form. So "1 hours" reads, while "07 days", "7  days", "7 Days", " 7
// days" and "-1 day" do not.
TEST(QueryRead, Durations) {
    const std::pair<std::string_view, std::optional<Duration>> cases[] = {
        {"1 hour", Duration{1, TimeGrain::Hour}},
        {"1 hours", Duration{1, TimeGrain::Hour}},
        {"99999 years", Duration{99999, TimeGrain::Year}},
        {"12 weeks", Duration{12, TimeGrain::Week}},
        {"0 days", std::nullopt},
        {"07 days", std::nullopt},
        {"100000 days", std::nullopt},
        {"7  days", std::nullopt},
        {"7 Days", std::nullopt},
        {"7 dayss", std::nullopt},
        {"7 s", std::nullopt},
        {"7", std::nullopt},
        {" 7 days", std::nullopt},
        {"-1 day", std::nullopt},
        {"", std::nullopt},
    };
    // Each text is printed on failure.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_duration(text), expected) << text;
}

// A value the schema allows for a member: what tools build from it must read.
nlohmann::json sample_of(const nlohmann::json& schema) {
    // A schema type may be a single name or a list such as ["string", "null"], and only the first
    // entry is used. A schema without a type is treated as "null".
    const nlohmann::json type = schema.contains("type") ? schema["type"] : nlohmann::json("null");
    const std::string first =
        type.is_array() ? type[0].get<std::string>() : type.get<std::string>();
    // An enum wins over the type, and its first allowed value is the sample.
    if (schema.contains("enum")) return schema["enum"][0];
    // An array gets one sample item, and an object gets a sample for each property it lists, built
    // recursively.
    if (first == "array") return nlohmann::json::array({sample_of(schema["items"])});
    if (first == "object") {
        nlohmann::json out = nlohmann::json::object();
        if (schema.contains("properties")) {
            for (const auto& [key, member] : schema["properties"].items())
                out[key] = sample_of(member);
        }
        return out;
    }
    if (first == "integer") return std::uint64_t{1};  // as JSON text reads a count
    if (first == "boolean") return true;
    if (first == "string") return "2024-01-01";  // a time-range bound is the strictest string
    // Any other type name, including "null", samples as JSON null.
    return nullptr;
}

// The schema tools publish is the reader's own: every member it describes reads (with a value
// of the described type), none is required (the extended reader takes a query without metrics),
// and the reader names exactly its members when it refuses an unknown one.
TEST(QueryRead, SchemaDescribesEveryMemberTheReaderTakes) {
    const nlohmann::json schema = query_json_schema();
    ASSERT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    // No member is required. The extended reader below accepts a query with only dimensions, while
    // the default reader still demands metrics.
    EXPECT_EQ(schema["required"], nlohmann::json::array());
    const nlohmann::json dimensions_only = {{"dimensions", {"status"}}};
    EXPECT_EQ(read_query(dimensions_only, QueryMembers::Extended).value().dimensions,
              std::vector<std::string>{"status"});
    EXPECT_EQ(read_query(dimensions_only).error().message(), "missing field `metrics`");
    const nlohmann::json& properties = schema["properties"];
    std::string listed;
    // Each property needs a non-empty description, and a query of metrics ["a"] plus that
    // property's sample must read. listed joins the backticked names in items() order, which for a
    // default nlohmann::json object is sorted by key.
    for (const auto& [key, member] : properties.items()) {
        EXPECT_TRUE(member.contains("description") &&
                    !member["description"].get<std::string>().empty())
            << key;
        nlohmann::json query = {{"metrics", nlohmann::json::array({"a"})}};
        query[key] = sample_of(member);
        auto read = read_query(query, QueryMembers::Extended);
        EXPECT_TRUE(read.has_value()) << key << ": " << (read ? "" : read.error().message());
        listed += "`" + key + "`";
    }
    // A sample of the whole schema fills every property at once, so the members must also read
    // together.
    EXPECT_TRUE(read_query(sample_of(schema), QueryMembers::Extended).has_value());
    // The grain enum ends in null, so a null grain is allowed, matching the reader's treatment of
    // null as absent.
    EXPECT_EQ(properties["grain"]["enum"].back(), nullptr);
    EXPECT_EQ(properties["order_by"]["items"]["required"], nlohmann::json::array({"field"}));

    // "zz" is unknown, so the error names every member the extended reader takes.
    auto refused = read_query(nlohmann::json{{"metrics", nlohmann::json::array()}, {"zz", 1}},
                              QueryMembers::Extended);
    ASSERT_FALSE(refused.has_value());
    // The names after "expected one of", each between backticks, in the schema's (sorted) order.
    const std::string message = refused.error().message();
    std::vector<std::string> named;
    // The search starts after "expected", which skips the backticked unknown name `zz`. Each pair
    // of backticks delimits one name, kept with its backticks, e.g. "`metrics`".
    for (std::size_t at = message.find('`', message.find("expected")); at != std::string::npos;) {
        const std::size_t end = message.find('`', at + 1);
        named.push_back(message.substr(at, end - at + 1));
        at = message.find('`', end + 1);
    }
    // Sorting makes the comparison independent of the order the message uses. Equality then means
    // the reader names exactly the schema's properties.
    std::sort(named.begin(), named.end());
    std::string sorted_named;
    for (const std::string& name : named) sorted_named += name;
    EXPECT_EQ(sorted_named, listed);
}

}  // namespace
}  // namespace tarvix::sql
