/*
 * Qualifies metric expressions against one model and folds metric filters into their aggregates,
 * checked through render_metric. render_metric runs qualify_expr, then apply_metric_filters on the
 * same tree, then print, and returns the first error as JSON. Each expected string fixes the
 * dialect's quoting and which names count as columns. Further tests require printed output to
 * reparse to itself and pin down is_aggregate's name rule, print_conjunction's AND joining and how
 * case_wrap_arguments and case_when build CASE expressions.
 */
#include "sql/src/plan/qualify.hpp"

#include <gtest/gtest.h>

#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/printer.hpp"

namespace tarvix::sql {
namespace {

using D = Dialect;

// Builds the orders model the tests qualify against. col]x exercises escaping inside brackets,
// Region makes letter case matter, and month doubles as a date-part keyword, so the cases show
// when it is read as a column.
tarvix::Model orders_model() {
    tarvix::Model m;
    m.table.name = "orders";
    for (const char* c : {"amount", "status", "customer_id", "x", "col]x", "Region", "month"}) {
        tarvix::Column column;
        column.name = c;
        m.columns.push_back(column);
    }
    return m;
}

std::string name_of(D d) {
    return std::string(dialect_info(d).print_name);
}

// Qualifies a metric expression, applies filters and prints; errors come back as JSON.
std::string render_metric(std::string_view expr, const std::vector<std::string>& filters, D d) {
    // One model instance feeds both qualify_expr and apply_metric_filters, so both resolve columns
    // against the same list.
    const tarvix::Model model = orders_model();
    // An expression that does not parse fails here with a bad_expression error, and its filters
    // are then never tried.
    auto q = qualify_expr(expr, model, d);
    if (!q) return q.error().to_json();
    // apply_metric_filters changes the qualified tree in place and reports the first filter that
    // fails. The tree printed afterwards is that changed one.
    if (auto applied = apply_metric_filters(**q, filters, model, d); !applied) {
        return applied.error().to_json();
    }
    return print(**q, d);
}

// Shared by three tests; the fixed-point test leaves expected empty because it compares the output
// with its own reprint.
struct Case {
    std::string_view expr;
    std::vector<std::string> filters;
    D dialect;
    std::string_view expected;
};

// Quoting follows the dialect: double quotes for DuckDb, Postgres and Snowflake, brackets for SQL
// Server, backticks for Databricks. A name is qualified only when it matches a model column
// exactly, case included. So Amount, amout and names already carrying a table stay as written, and
// an unknown name is not an error here.
TEST(SqlQualify, ExamplesAndEdgeCases) {
    // Filters go into FILTER (WHERE …) for DuckDb and Databricks. For Snowflake and SQL Server
    // they go into CASE WHEN … THEN arg END inside the argument, and COUNT(*) counts THEN 1. In
    // Databricks a double-quoted text is a column only when it names one exactly: "Region"
    // qualifies, but "region" becomes the string 'region'.
    const Case cases[] = {
        {"SUM(amount)", {}, D::DuckDb, R"(SUM("orders"."amount"))"},
        {"count(distinct customer_id)", {}, D::DuckDb, R"(count(DISTINCT "orders"."customer_id"))"},
        {"SUM(amount)",
         {"status = 'paid'"},
         D::DuckDb,
         R"(SUM("orders"."amount") FILTER (WHERE "orders"."status" = 'paid'))"},
        {"SUM(amount)",
         {"status = 'paid'", "amount > 0"},
         D::Snowflake,
         R"(SUM(CASE WHEN "orders"."status" = 'paid' AND "orders"."amount" > 0 THEN "orders"."amount" END))"},
        {"COUNT(*)",
         {"status = 'paid'"},
         D::SqlServer,
         "COUNT(CASE WHEN [orders].[status] = 'paid' THEN 1 END)"},
        {"amount / 100.0", {}, D::Databricks, "`orders`.`amount` / 100.0"},
        {"customers.region = 'EU'", {}, D::DuckDb, "customers.region = 'EU'"},
        {"orders.amount", {}, D::DuckDb, "orders.amount"},
        // quoted identifiers qualify like bare ones; letter case must match exactly
        {"\"amount\" + Amount + region + Region",
         {},
         D::Postgres,
         R"("orders"."amount" + Amount + region + "orders"."Region")"},
        {"[amount] + \"x\" + [Amount]",
         {},
         D::SqlServer,
         "[orders].[amount] + [orders].[x] + [Amount]"},
        {"`amount`", {}, D::Databricks, "`orders`.`amount`"},
        {"[col]]x]", {}, D::SqlServer, "[orders].[col]]x]"},
        {"\"col]x\"", {}, D::SqlServer, "[orders].[col]]x]"},
        {"amout + 1", {}, D::DuckDb, "amout + 1"},
        // function names, keywords, literals, * and named-argument names stay as written
        {"amount(x) + COUNT(*) + f(amount => x) + 'amount'",
         {},
         D::Postgres,
         R"(amount("orders"."x") + COUNT(*) + f(amount => "orders"."x") + 'amount')"},
        {"CASE WHEN status = 'a' THEN amount ELSE -x END",
         {},
         D::DuckDb,
         R"(CASE WHEN "orders"."status" = 'a' THEN "orders"."amount" ELSE -"orders"."x" END)"},
        // a FROM-less sub-query sees the outer table, one with its own FROM does not
        {"customer_id IN (SELECT customer_id FROM vip)",
         {},
         D::DuckDb,
         R"("orders"."customer_id" IN (SELECT customer_id FROM vip))"},
        {"EXISTS (SELECT 1 FROM vip WHERE vip.id = customer_id)",
         {},
         D::Postgres,
         "EXISTS (SELECT 1 FROM vip WHERE vip.id = customer_id)"},
        {"amount > (SELECT MAX(x))",
         {},
         D::DuckDb,
         R"("orders"."amount" > (SELECT MAX("orders"."x")))"},
        // lambda parameters are not columns
        {"list_sum(list_filter(xs, x -> x > amount))",
         {},
         D::DuckDb,
         R"(list_sum(list_filter(xs, x -> x > "orders"."amount")))"},
        {"x -> 'a'", {}, D::DuckDb, R"("orders"."x" -> 'a')"},
        // date parts and type names in argument position are keywords, not columns
        {"DATEDIFF(month, x, amount)",
         {},
         D::SqlServer,
         "DATEDIFF(month, [orders].[x], [orders].[amount])"},
        {"DATE_TRUNC(month, x) = DATEADD(month, 1, x)",
         {},
         D::Snowflake,
         R"(DATE_TRUNC(month, "orders"."x") = DATEADD(month, 1, "orders"."x"))"},
        {"TIMESTAMPDIFF(month, x, amount)",
         {},
         D::Databricks,
         "TIMESTAMPDIFF(month, `orders`.`x`, `orders`.`amount`)"},
        {"CONVERT(month, x)", {}, D::SqlServer, "CONVERT(month, [orders].[x])"},
        {"DATE_BUCKET(month, 1, x)", {}, D::SqlServer, "DATE_BUCKET(month, 1, [orders].[x])"},
        {"date_diff(MONTH, x, amount) + date_add(month, 1, x)",
         {},
         D::Databricks,
         "date_diff(MONTH, `orders`.`x`, `orders`.`amount`) + date_add(month, 1, `orders`.`x`)"},
        // Databricks' two-argument forms take columns: DATEDIFF(end, start), DATEADD(start, n)
        {"DATEDIFF(x, amount) + dateadd(x, 1) + date_add(month, 1)",
         {},
         D::Databricks,
         "DATEDIFF(`orders`.`x`, `orders`.`amount`) + dateadd(`orders`.`x`, 1) + "
         "date_add(`orders`.`month`, 1)"},
        // a first argument that is no unit is a column even with three arguments
        {"DATEDIFF(status, x, amount)",
         {},
         D::Databricks,
         "DATEDIFF(`orders`.`status`, `orders`.`x`, `orders`.`amount`)"},
        {"f(month, x) + datediff(month, x)",
         {},
         D::DuckDb,
         R"(f("orders"."month", "orders"."x") + datediff("orders"."month", "orders"."x"))"},
        // Databricks reads double quotes as a string: one naming a column exactly is the
        // column, as every other dialect reads it; any other stays a string
        {"COUNT(*)",
         {"\"status\" = \"paid\""},
         D::Databricks,
         "COUNT(*) FILTER (WHERE `orders`.`status` = 'paid')"},
        {"\"Region\" IS NULL OR \"region\" = \"col]x\"",
         {},
         D::Databricks,
         "`orders`.`Region` IS NULL OR 'region' = `orders`.`col]x`"},
        {"\"x\" \"\"", {}, D::Databricks, "'x'"},  // adjacent literals are one string
        {"\"x\" || 'y'", {}, D::Databricks, "`orders`.`x` || 'y'"},
        {"filter(xs, x -> x = \"x\")", {}, D::Databricks, "filter(xs, x -> x = 'x')"},
        {"\"amount\" IN (SELECT \"amount\" FROM t)",
         {},
         D::Databricks,
         "`orders`.`amount` IN (SELECT 'amount' FROM t)"},
        {"'amount' = \"amount\"", {}, D::Databricks, "'amount' = `orders`.`amount`"},
        {"v:status.x", {}, D::Snowflake, R"(v:status.x)"},
        {"status:x", {}, D::Snowflake, R"("orders"."status":x)"},
    };
    // The cases also fix these scoping rules. A FROM-less sub-query resolves against orders, while
    // one with its own FROM is left untouched, and lambda parameters are not qualified. A leading
    // date unit such as month stays a keyword, but Databricks' two-argument DATEDIFF and DATEADD,
    // and any leading argument that is no unit, take columns.
    for (const Case& c : cases) {
        EXPECT_EQ(render_metric(c.expr, c.filters, c.dialect), c.expected)
            << name_of(c.dialect) << ": " << c.expr;
    }
}

// Filters land only on aggregate calls. amount * 2, array_agg and string_agg come back unfiltered,
// and a call with its own FILTER keeps it without the new one. In SUM(SUM(amount)) OVER () only
// the inner SUM is filtered, since the window sums groups already filtered.
TEST(SqlQualify, MetricFilters) {
    // Ordered-set aggregates keep their fraction as a constant. Snowflake and SQL Server wrap the
    // ORDER BY value in CASE, while Postgres appends FILTER after WITHIN GROUP. Errors name the
    // failing fragment, the expression first and then each filter in order, so 'open is never
    // reported once x = = 2 fails.
    const Case cases[] = {
        {"COALESCE(SUM(amount), 0)",
         {"x > 0"},
         D::DuckDb,
         R"(COALESCE(SUM("orders"."amount") FILTER (WHERE "orders"."x" > 0), 0))"},
        {"amount * 2", {"x > 0"}, D::DuckDb, R"("orders"."amount" * 2)"},
        {"array_agg(x) || string_agg(status, ',')",
         {"x > 0"},
         D::Postgres,
         R"(array_agg("orders"."x") || string_agg("orders"."status", ','))"},
        {"SUM(amount) FILTER (WHERE amount > 0)",
         {"status = 'paid'"},
         D::Postgres,
         R"(SUM("orders"."amount") FILTER (WHERE "orders"."amount" > 0))"},
        {"SUM(amount) / NULLIF(COUNT(DISTINCT customer_id), 0)",
         {"x = 1"},
         D::Databricks,
         "SUM(`orders`.`amount`) FILTER (WHERE `orders`.`x` = 1) / "
         "NULLIF(COUNT(DISTINCT `orders`.`customer_id`) FILTER (WHERE `orders`.`x` = 1), 0)"},
        {"sys.Sum(amount)",
         {"x = 1"},
         D::DuckDb,
         R"(sys.Sum("orders"."amount") FILTER (WHERE "orders"."x" = 1))"},
        {"count(distinct customer_id)",
         {"x = 1"},
         D::Snowflake,
         R"(count(DISTINCT CASE WHEN "orders"."x" = 1 THEN "orders"."customer_id" END))"},
        {"COUNT(t.*) + APPROX_COUNT_DISTINCT(x)",
         {"x = 1"},
         D::SqlServer,
         "COUNT(t.*) + APPROX_COUNT_DISTINCT(CASE WHEN [orders].[x] = 1 THEN [orders].[x] END)"},
        {"SUM(amount) OVER (PARTITION BY status)",
         {"x = 1"},
         D::DuckDb,
         R"(SUM("orders"."amount") FILTER (WHERE "orders"."x" = 1) OVER (PARTITION BY "orders"."status"))"},
        // a window over aggregates sums groups already filtered: only the inner calls change
        {"SUM(amount) / SUM(SUM(amount)) OVER ()",
         {"x = 1"},
         D::Postgres,
         R"(SUM("orders"."amount") FILTER (WHERE "orders"."x" = 1) / SUM(SUM("orders"."amount") FILTER (WHERE "orders"."x" = 1)) OVER ())"},
        {"RANK() OVER (ORDER BY COUNT(*)) + MAX(COUNT(*)) OVER (PARTITION BY status)",
         {"x = 1"},
         D::SqlServer,
         "RANK() OVER (ORDER BY COUNT(CASE WHEN [orders].[x] = 1 THEN 1 END)) + "
         "MAX(COUNT(CASE WHEN [orders].[x] = 1 THEN 1 END)) OVER (PARTITION BY [orders].[status])"},
        // the OR rule: parenthesised only when combined, author's parentheses kept
        {"SUM(amount)",
         {"x = 1 OR status = 'b'", "amount > 3"},
         D::DuckDb,
         R"(SUM("orders"."amount") FILTER (WHERE ("orders"."x" = 1 OR "orders"."status" = 'b') AND "orders"."amount" > 3))"},
        {"SUM(amount)",
         {"x = 1 OR status = 'b'"},
         D::DuckDb,
         R"(SUM("orders"."amount") FILTER (WHERE "orders"."x" = 1 OR "orders"."status" = 'b'))"},
        {"SUM(amount)",
         {"(x = 1 OR x = 2)", "NOT x = 3 AND x < 9"},
         D::DuckDb,
         R"(SUM("orders"."amount") FILTER (WHERE ("orders"."x" = 1 OR "orders"."x" = 2) AND NOT "orders"."x" = 3 AND "orders"."x" < 9))"},
        // sub-query aggregates keep their meaning
        {"SUM(amount) / (SELECT COUNT(*) FROM vip)",
         {"x = 1"},
         D::DuckDb,
         R"(SUM("orders"."amount") FILTER (WHERE "orders"."x" = 1) / (SELECT COUNT(*) FROM vip))"},
        {"SUM(amount) / (SELECT COUNT(*) FROM vip)",
         {"x = 1"},
         D::Snowflake,
         R"(SUM(CASE WHEN "orders"."x" = 1 THEN "orders"."amount" END) / (SELECT COUNT(*) FROM vip))"},
        // the fraction of an ordered-set aggregate stays a constant
        {"PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY amount)",
         {"x = 1"},
         D::Snowflake,
         R"(PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY CASE WHEN "orders"."x" = 1 THEN "orders"."amount" END))"},
        {"percentile_disc(0.9) WITHIN GROUP (ORDER BY amount DESC)",
         {"x = 1"},
         D::SqlServer,
         "percentile_disc(0.9) WITHIN GROUP (ORDER BY CASE WHEN [orders].[x] = 1 THEN "
         "[orders].[amount] END DESC)"},
        {"PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY amount)",
         {"x = 1"},
         D::Postgres,
         R"(PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY "orders"."amount") FILTER (WHERE "orders"."x" = 1))"},
        {"MEDIAN(amount)",
         {"x = 1"},
         D::Snowflake,
         R"(MEDIAN(CASE WHEN "orders"."x" = 1 THEN "orders"."amount" END))"},
        // errors name the fragment that failed: the expression first, then each filter
        {"SUM(amount",
         {"x = 1"},
         D::DuckDb,
         R"({"code":"bad_expression","expr":"SUM(amount","message":"sql parser error: Expected: ), found: EOF"})"},
        {"SUM(amount)",
         {"x = 1", "x = = 2", "'open"},
         D::DuckDb,
         R"({"code":"bad_expression","expr":"x = = 2","message":"sql parser error: Expected: an expression, found: = at Line: 1, Column: 5"})"},
        {"",
         {},
         D::DuckDb,
         R"({"code":"bad_expression","expr":"","message":"sql parser error: Expected: an expression, found: EOF"})"},
        {"SUM(amount) AS revenue",
         {},
         D::DuckDb,
         R"({"code":"bad_expression","expr":"SUM(amount) AS revenue","message":"unexpected trailing input starting at `AS`; expected a single expression"})"},
    };
    // An OR filter is parenthesised only when joined with another filter. x = 1 OR status = 'b'
    // plus amount > 3 becomes (… OR …) AND …, while alone it stays bare.
    for (const Case& c : cases) {
        EXPECT_EQ(render_metric(c.expr, c.filters, c.dialect), c.expected)
            << name_of(c.dialect) << ": " << c.expr;
    }
}

// Printing, reparsing in the same dialect and printing again must give identical text. Qualified
// names, escaped quotes and combined filters must therefore read back as themselves.
TEST(SqlQualify, QualifiedOutputIsAFixedPoint) {
    const Case cases[] = {
        {"SUM(amount) / (SELECT COUNT(*) FROM vip)",
         {"x = 1 OR x = 2", "status <> 'x'"},
         D::DuckDb,
         ""},
        {"COUNT(*) + PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY amount)",
         {"x = 1 OR x = 2", "x > 0"},
         D::SqlServer,
         ""},
        {"SUM(amount) * AVG(x)", {"x = 1 OR x = 2", "x > 0"}, D::Databricks, ""},
        {"SUM(amount) * AVG(x)", {"x = 1 OR x = 2", "x > 0"}, D::Snowflake, ""},
        {"SUM(\"amount\")", {"\"x\" = \"x \"", "\"status\" IS NULL"}, D::Databricks, ""},
    };
    for (const Case& c : cases) {
        std::string once = render_metric(c.expr, c.filters, c.dialect);
        auto reparsed = parse_expression(once, c.dialect);
        ASSERT_TRUE(reparsed.has_value()) << once;
        EXPECT_EQ(print(**reparsed, c.dialect), once) << name_of(c.dialect) << ": " << c.expr;
    }
}

TEST(SqlQualify, IsAggregateUsesTheLastNamePartCaseInsensitively) {
    struct NameCase {
        std::string_view name;
        bool expected;
    };
    const NameCase cases[] = {
        {"sum", true},
        {"SUM", true},
        {"Count", true},
        {"schema.avg", true},
        {"a.b.MEDIAN", true},
        {"approx_count_distinct", true},
        {"percentile_cont", true},
        {"percentile_disc", true},
        {"bool_and", true},
        {"stddev_samp", true},
        {"var_pop", true},
        {"variance", true},
        {"sum.x", false},
        {"array_agg", false},
        {"string_agg", false},
        {"any_value", false},
        {"count_if", false},
        {"listagg", false},
        {"", false},
        {"summ", false},
        {"su", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(is_aggregate(c.name), c.expected) << c.name;
    }
}

// print_conjunction joins qualified filters with AND and wraps an OR operand in parentheses. It
// adds none to AND operands or to NOT (…), whose own parentheses stay.
TEST(SqlQualify, QueryFiltersJoinWithTheOrRule) {
    struct ConjunctionCase {
        std::vector<std::string> filters;
        std::string_view expected;
    };
    const tarvix::Model model = orders_model();
    const ConjunctionCase cases[] = {
        {{"status = 'paid' OR status = 'shipped'", "amount > 0"},
         R"(("orders"."status" = 'paid' OR "orders"."status" = 'shipped') AND "orders"."amount" > 0)"},
        {{"status = 'paid' OR status = 'shipped'"},
         R"("orders"."status" = 'paid' OR "orders"."status" = 'shipped')"},
        {{"x = 1", "x = 2 AND x = 3"},
         R"("orders"."x" = 1 AND "orders"."x" = 2 AND "orders"."x" = 3)"},
        {{"NOT (x = 1 OR x = 2)", "(x = 3 OR x = 4)"},
         R"(NOT ("orders"."x" = 1 OR "orders"."x" = 2) AND ("orders"."x" = 3 OR "orders"."x" = 4))"},
    };
    for (const ConjunctionCase& c : cases) {
        // Each filter is qualified on its own before the list is joined.
        std::vector<Expr> qualified;
        for (const std::string& f : c.filters)
            qualified.push_back(std::move(*qualify_expr(f, model, D::DuckDb)));
        EXPECT_EQ(print_conjunction(qualified, D::DuckDb), c.expected) << c.filters[0];
    }
}

// case_wrap_arguments turns each positional argument into CASE WHEN condition THEN arg END and a
// bare * into THEN 1. It leaves t.* and named arguments such as n => b as they are; DISTINCT_ARG
// is a plain identifier and is wrapped.
TEST(SqlQualify, CaseWrapLeavesNamedArgumentsAndQualifiedStarsAlone) {
    auto call = parse_expression("f(a, *, t.*, n => b, DISTINCT_ARG)", D::Snowflake);
    ASSERT_TRUE(call.has_value());
    auto condition = parse_expression("c = 1", D::Snowflake);
    // The condition is taken by reference here and is moved into case_when only afterwards, so
    // this call must come first.
    case_wrap_arguments(**call, **condition);
    EXPECT_EQ(print(**call, D::Snowflake),
              "f(CASE WHEN c = 1 THEN a END, CASE WHEN c = 1 THEN 1 END, t.*, n => b, "
              "CASE WHEN c = 1 THEN DISTINCT_ARG END)");
    // case_when builds a CASE with no ELSE, so a row failing the condition yields NULL.
    EXPECT_EQ(print(*case_when(std::move(*condition), make_node(Kind::Number, "7")), D::DuckDb),
              "CASE WHEN c = 1 THEN 7 END");
}

}  // namespace
}  // namespace tarvix::sql
