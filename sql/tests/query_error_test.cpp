#include "sql/src/query_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarvix::sql {
namespace {

using namespace query_errors;

// One expected rendering of an error. The string_views refer to literals in the table, so they
// stay valid for the whole loop.
struct Case {
    QueryError error;
    std::string_view code;
    std::string_view message;
    // Exact JSON text, compared byte for byte, so member order matters: code first, then the
    // variant's own fields.
    std::string_view json;
};

TEST(SqlQueryError, CodeMessageAndJsonOfEveryVariant) {
    // An empty suggestion list changes the message but not the JSON. UnknownMetric{"foo", {}}
    // drops the "did you mean" clause, yet its JSON still carries "suggestions":[].
    // UnknownSortField keeps "[]" in its message, and ColumnNotMetric switches its advice to
    // declaring a metric. Message lists separate items with ", ", while JSON arrays use "," with
    // no space.
    const Case cases[] = {
        {{NoMetrics{}}, "no_metrics", "no metrics requested", R"({"code":"no_metrics"})"},
        {{UnknownMetric{"revnue", {"revenue"}}},
         "unknown_metric",
         R"(unknown metric `revnue`; did you mean one of ["revenue"])",
         R"({"code":"unknown_metric","name":"revnue","suggestions":["revenue"]})"},
        {{UnknownMetric{"foo", {}}},
         "unknown_metric",
         "unknown metric `foo`",
         R"({"code":"unknown_metric","name":"foo","suggestions":[]})"},
        {{MetricsSpanTables{{"orders", "customers"}}},
         "metrics_span_tables",
         R"(metrics span multiple base tables (["orders", "customers"]); query one table's metrics at a time)",
         R"({"code":"metrics_span_tables","tables":["orders","customers"]})"},
        {{UnknownDimension{"regoin", {"region", "regions"}}},
         "unknown_dimension",
         R"(unknown dimension `regoin`; did you mean one of ["region", "regions"])",
         R"({"code":"unknown_dimension","name":"regoin","suggestions":["region","regions"]})"},
        {{AmbiguousDimension{"created_at", {"orders.created_at", "customers.created_at"}}},
         "ambiguous_dimension",
         R"(dimension `created_at` is ambiguous; qualify it as one of ["orders.created_at", "customers.created_at"])",
         R"({"code":"ambiguous_dimension","name":"created_at","candidates":["orders.created_at","customers.created_at"]})"},
        {{NoJoinPath{"orders", "products"}},
         "no_join_path",
         "no join path from `orders` to `products` in the relationship graph",
         R"({"code":"no_join_path","from":"orders","to":"products"})"},
        {{FanOutJoin{"customers", "orders"}},
         "fan_out_join",
         "joining `customers` to `orders` fans out (one `customers` row can match many `orders` "
         "rows), which would inflate the requested aggregates; define the metric on `orders` "
         "instead, or aggregate `orders` separately",
         R"({"code":"fan_out_join","from":"customers","to":"orders"})"},
        {{UnknownSortField{"customers.region", {"created_at_day", "region", "revenue"}}},
         "unknown_sort_field",
         R"(unknown sort field `customers.region`; sortable fields in this query: ["created_at_day", "region", "revenue"])",
         R"({"code":"unknown_sort_field","name":"customers.region","available":["created_at_day","region","revenue"]})"},
        {{UnknownSortField{"x", {}}},
         "unknown_sort_field",
         "unknown sort field `x`; sortable fields in this query: []",
         R"({"code":"unknown_sort_field","name":"x","available":[]})"},
        {{IncompatibleGrain{"mrr", TimeGrain::Day, {TimeGrain::Month, TimeGrain::Quarter}}},
         "incompatible_grain",
         "metric `mrr` is not valid at grain `day`; valid grains: month, quarter",
         R"({"code":"incompatible_grain","metric":"mrr","grain":"day","valid":["month","quarter"]})"},
        {{NoTimeDimension{"orders"}},
         "no_time_dimension",
         "a time grain was requested but table `orders` has no time dimension column",
         R"({"code":"no_time_dimension","table":"orders"})"},
        {QueryError::bad_expression("SUM(",
                                    "sql parser error: Expected: an expression, found: EOF"),
         "bad_expression",
         "failed to parse SQL expression `SUM(`: sql parser error: Expected: an expression, found: "
         "EOF",
         R"({"code":"bad_expression","expr":"SUM(","message":"sql parser error: Expected: an expression, found: EOF"})"},
        // Only a parse failure says that something failed to parse.
        {QueryError::bad_expression("a b",
                                    "unexpected trailing input starting at `b`; expected "
                                    "a single expression"),
         "bad_expression",
         "failed to parse SQL expression `a b`: unexpected trailing input starting at `b`; "
         "expected a single expression",
         R"({"code":"bad_expression","expr":"a b","message":"unexpected trailing input starting at `b`; expected a single expression"})"},
        {QueryError::bad_expression("SUM(revenue)", "metric values are aggregated already"),
         "bad_expression",
         "SQL expression `SUM(revenue)` is refused: metric values are aggregated already",
         R"j({"code":"bad_expression","expr":"SUM(revenue)","message":"metric values are aggregated already"})j"},
        {{InvalidDefinition{"aov", "its expression `revenue +` failed to parse: x", "metrics.yml",
                            7, 11}},
         "invalid_definition",
         "definition `aov` cannot be queried: its expression `revenue +` failed to parse: x "
         "(metrics.yml:7:11)",
         R"({"code":"invalid_definition","name":"aov","problem":"its expression `revenue +` failed to parse: x","file":"metrics.yml","line":7,"column":11})"},
        {{UnknownTable{"ordrs", {"orders"}}},
         "unknown_table",
         R"(unknown table `ordrs`; did you mean one of ["orders"])",
         R"({"code":"unknown_table","name":"ordrs","suggestions":["orders"]})"},
        {{UnknownTable{"x", {}}},
         "unknown_table",
         "unknown table `x`",
         R"({"code":"unknown_table","name":"x","suggestions":[]})"},
        {{DefinitionNeedsGrain{"ytd"}},
         "definition_needs_grain",
         "definition `ytd` takes a metric's value over time around each bucket: the query needs "
         "a `grain`",
         R"({"code":"definition_needs_grain","name":"ytd"})"},
        {{PeriodFinerThanGrain{"t", "7 days", TimeGrain::Month, {TimeGrain::Hour, TimeGrain::Day}}},
         "period_finer_than_grain",
         "definition `t` reaches over `7 days`, less than one bucket of grain `month`; grains it "
         "can be asked at: hour, day",
         R"({"code":"period_finer_than_grain","name":"t","length":"7 days","grain":"month",)"
         R"("grains":["hour","day"]})"},
        {{ToGrainFinerThanGrain{"mtd", TimeGrain::Month, TimeGrain::Year, {TimeGrain::Month}}},
         "to_grain_finer_than_grain",
         "definition `mtd` adds up to the start of each `month`, finer than the query's grain "
         "`year`; grains it can be asked at: month",
         R"({"code":"to_grain_finer_than_grain","name":"mtd","to_grain":"month","grain":"year",)"
         R"("grains":["month"]})"},
        {{ColumnNotMetric{"amount", "invoices", {"billed", "paid"}}},
         "column_not_metric",
         "`amount` is a column of table `invoices`, not a metric: definitions and `having` "
         R"(combine metric names, not columns; name a metric that reads it, one of ["billed", "paid"])",
         R"({"code":"column_not_metric","name":"amount","table":"invoices",)"
         R"("suggestions":["billed","paid"]})"},
        {{ColumnNotMetric{"notes", "invoices", {}}},
         "column_not_metric",
         "`notes` is a column of table `invoices`, not a metric: definitions and `having` "
         "combine metric names, not columns; declare a metric over the column first",
         R"({"code":"column_not_metric","name":"notes","table":"invoices","suggestions":[]})"},
    };
    // Each check streams another field of the case as context, so a failure shows which entry
    // broke.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.json;
        EXPECT_EQ(c.error.message(), c.message) << c.json;
        EXPECT_EQ(c.error.to_json(), c.json) << c.code;
    }
}

// Each error type names its own code; two types with one code could not be told apart.
TEST(SqlQueryError, EveryVariantHasACodeOfItsOwn) {
    // Putting the codes into a set collapses any duplicates. Equal sizes therefore mean no two
    // entries share a code.
    const auto codes = query_error_codes();
    const std::set<std::string_view> distinct(codes.begin(), codes.end());
    EXPECT_EQ(distinct.size(), codes.size());
}

TEST(SqlQueryError, JsonEscapesStringsAndKeepsNonAscii) {
    struct JsonCase {
        std::string expr;
        std::string_view json;
    };
    // Entries whose bytes must be real UTF-8 or raw bytes use ordinary literals, because a raw
    // string would keep \x escapes as literal text.
    const JsonCase cases[] = {
        {"a \"b\" \\ c", R"({"code":"bad_expression","expr":"a \"b\" \\ c","message":"m"})"},
        {"line\nbreak\ttab\x01",
         R"({"code":"bad_expression","expr":"line\nbreak\ttab\u0001","message":"m"})"},
        {"caf\xc3\xa9", "{\"code\":\"bad_expression\",\"expr\":\"caf\xc3\xa9\",\"message\":\"m\"}"},
        // Invalid UTF-8 is replaced, never thrown on.
        {"bad\xff", "{\"code\":\"bad_expression\",\"expr\":\"bad\xef\xbf\xbd\",\"message\":\"m\"}"},
    };
    for (const JsonCase& c : cases) {
        // The message is always "m", so only the escaping of expr varies between cases.
        EXPECT_EQ(QueryError::bad_expression(c.expr, "m").to_json(), c.json) << c.expr;
    }
}

TEST(SqlQueryError, BracketedListEscapesLikeDebugStrings) {
    struct ListCase {
        std::vector<std::string> items;
        std::string_view expected;
    };
    // std::string("z\0", 2) keeps the embedded zero byte, which a constructor taking only a C
    // string would stop at.
    const ListCase cases[] = {
        {{}, "[]"},
        {{"a"}, R"(["a"])"},
        {{"orders.created_at", "customers.created_at"},
         R"(["orders.created_at", "customers.created_at"])"},
        {{"q\"uote", "back\\slash"}, R"(["q\"uote", "back\\slash"])"},
        {{"n\nr\rt\t", std::string("z\0", 2), "\x1b"}, R"(["n\nr\rt\t", "z\0", "\u{1b}"])"},
        {{"caf\xc3\xa9"}, "[\"caf\xc3\xa9\"]"},
    };
    for (const ListCase& c : cases) {
        // On failure the expected text is printed next to the actual one.
        EXPECT_EQ(bracketed_list(c.items), c.expected) << c.expected;
    }
}

}  // namespace
}  // namespace tarvix::sql
