/*
 * Tests SQL generation end to end against a small project in which orders joins customers
 * many-to-one. Most tests send a JSON query through generate_sql_from_json in one dialect and
 * compare the result with the expected statement or with the text of the failure. Shared cases
 * come from a JSON data file and are checked in every dialect the file lists for them. The
 * remaining cases are inline tables of query, dialect and expected text. The relation tests call
 * render_relation on a single model to check how a source's format, location, schema and relation
 * become a FROM target, with and without a base directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/relation.hpp"

namespace tarvix::sql {
namespace {

using testing::failure_text;
using testing::make_project;
using testing::ModelBuilder;
using D = Dialect;

// The orders model carries a plain metric, a metric with two filters, and two metrics whose
// expression or filter does not parse, so the failure-order cases can reach each stage. created_at
// is the column the grain truncates, as the created_at_day alias in the expected statements shows.
Project worked_project() {
    return make_project({
        ModelBuilder("orders")
            .source(SourceFormat::Parquet, "data/orders.parquet")
            .columns({"order_id", "customer_id", "amount", "status"})
            .column("created_at", true)
            .metric("revenue", "SUM(amount)")
            .metric("paid_revenue", "SUM(amount)",
                    {"status = 'paid' OR status = 'shipped'", "amount > 0"})
            .metric("broken", "SUM(amount) AS x")
            .metric("broken_filter", "SUM(amount)", {"status ="})
            .join("customers", Cardinality::ManyToOne, "customer_id"),
        ModelBuilder("customers")
            .source(SourceFormat::Parquet, "data/customers.parquet")
            .columns({"customer_id", "region"}),
    });
}

// Folds success and failure into one string so each table row can expect either a statement or an
// error. The expectations show two error shapes: coded JSON for query errors, and plain messages
// for malformed or misshapen JSON.
std::string sql_for(const Project& project, std::string_view query_json, D dialect) {
    auto sql = generate_sql_from_json(project, query_json, dialect);
    return sql ? *sql : failure_text(sql.error());
}

// The statements both languages' tests expect (sql/tests/data/dialect_statements.json).
TEST(RenderStatement, SharedCasesInEachDialect) {
    const Project p = worked_project();
    // TARVIX_SQL_TEST_DATA is the data directory supplied to the build. The assertion stops the
    // test before parse is handed a stream that could not be opened.
    std::ifstream file(std::string(TARVIX_SQL_TEST_DATA) + "/dialect_statements.json");
    ASSERT_TRUE(file) << "dialect_statements.json";
    const nlohmann::json table = nlohmann::json::parse(file);
    for (const nlohmann::json& c : table.at("cases")) {
        const std::string query = c.at("query").dump();
        // Each case's "sql" object maps a dialect name to an array of lines. The name is read
        // loosely, and an unrecognised name fails the test rather than being skipped.
        for (const auto& [name, lines] : c.at("sql").items()) {
            const std::optional<D> dialect = dialect_from_str_loose(name);
            ASSERT_TRUE(dialect) << name;
            std::string expected;
            // Lines are joined with a newline between them and none at the end, so ["SELECT", "
            // 1"] becomes "SELECT\n  1".
            for (const nlohmann::json& line : lines) {
                expected += (expected.empty() ? "" : "\n") + line.get<std::string>();
            }
            // The failure message names both the case and the dialect, because one case expands
            // into several checks.
            EXPECT_EQ(sql_for(p, query, *dialect), expected) << c.at("name") << ", " << name;
        }
    }
}

// SQL Server truncates to each grain by the date part of its name; weeks, which start on Monday
// everywhere, are `iso_week` (in the shared cases), as plain `week` would follow DATEFIRST.
TEST(RenderStatement, SqlServerTruncatesByTheGrainsDatePart) {
    const Project p = worked_project();
    // Week is absent from this list because it renders as iso_week. Only the DATETRUNC(grain,
    // prefix is checked, not the whole statement.
    for (std::string_view grain : {"hour", "day", "month", "quarter", "year"}) {
        const std::string query =
            R"({"metrics": ["revenue"], "grain": ")" + std::string(grain) + "\"}";
        EXPECT_NE(sql_for(p, query, D::SqlServer).find("DATETRUNC(" + std::string(grain) + ", "),
                  std::string::npos)
            << grain;
    }
}

TEST(RenderStatement, ClausesFiltersOrderingAndLimits) {
    const Project p = worked_project();
    struct Case {
        std::string_view query;
        D dialect;
        std::string_view expected;
    };
    // A limit of 0 is still written (LIMIT 0, TOP (0)), so zero is not treated as "no limit". The
    // largest 64-bit value passes through unchanged, and a repeated metric is rendered twice. Sort
    // fields must name output aliases: the qualified customers.region is refused, and the error
    // lists the aliases in sorted order.
    const Case cases[] = {
        // No dimensions and no grain: no GROUP BY, no ORDER BY.
        {R"({"metrics": ["revenue"]})", D::DuckDb,
         "SELECT\n  SUM(\"orders\".\"amount\") AS \"revenue\"\nFROM "
         "read_parquet('data/orders.parquet') AS \"orders\""},
        {R"({"metrics": ["revenue", "revenue"], "limit": 0})", D::Postgres,
         "SELECT\n  SUM(\"orders\".\"amount\") AS \"revenue\",\n  SUM(\"orders\".\"amount\") AS "
         "\"revenue\"\n"
         "FROM \"orders\"\nLIMIT 0"},
        {R"({"metrics": ["revenue"], "limit": 0})", D::SqlServer,
         "SELECT TOP (0)\n  SUM([orders].[amount]) AS [revenue]\nFROM [orders]"},
        {R"({"metrics": ["revenue"], "limit": 18446744073709551615})", D::Snowflake,
         "SELECT\n  SUM(\"orders\".\"amount\") AS \"revenue\"\nFROM \"orders\"\nLIMIT "
         "18446744073709551615"},
        {R"({"metrics": ["revenue"], "dimensions": ["customers.region"], "grain": "day",)"
         R"( "order_by": [{"field": "revenue", "desc": true}, {"field": "created_at_day"}, {"field": "region"}]})",
         D::Postgres,
         "SELECT\n"
         "  date_trunc('day', \"orders\".\"created_at\") AS \"created_at_day\",\n"
         "  \"customers\".\"region\" AS \"region\",\n"
         "  SUM(\"orders\".\"amount\") AS \"revenue\"\n"
         "FROM \"orders\"\n"
         "LEFT JOIN \"customers\" ON \"orders\".\"customer_id\" = \"customers\".\"customer_id\"\n"
         "GROUP BY 1, 2\n"
         "ORDER BY \"revenue\" DESC, \"created_at_day\", \"region\""},
        {R"({"metrics": ["revenue"], "order_by": [{"field": "revenue"}]})", D::SqlServer,
         "SELECT\n  SUM([orders].[amount]) AS [revenue]\nFROM [orders]\nORDER BY [revenue]"},
        {R"({"metrics": ["revenue"], "dimensions": ["customers.region"], "grain": "day",)"
         R"( "order_by": [{"field": "customers.region"}]})",
         D::DuckDb,
         R"({"code":"unknown_sort_field","name":"customers.region","available":["created_at_day","region","revenue"]})"},
        // Query filters: an OR filter is parenthesised only beside another filter.
        {R"({"metrics": ["revenue"], "filters": ["status = 'paid' OR status = 'shipped'", "amount > 0"]})",
         D::Postgres,
         "SELECT\n  SUM(\"orders\".\"amount\") AS \"revenue\"\nFROM \"orders\"\n"
         "WHERE (\"orders\".\"status\" = 'paid' OR \"orders\".\"status\" = 'shipped') AND "
         "\"orders\".\"amount\" > 0"},
        {R"({"metrics": ["revenue"], "filters": ["status = 'paid' OR status = 'shipped'"]})",
         D::Postgres,
         "SELECT\n  SUM(\"orders\".\"amount\") AS \"revenue\"\nFROM \"orders\"\n"
         "WHERE \"orders\".\"status\" = 'paid' OR \"orders\".\"status\" = 'shipped'"},
        // Filters are qualified against the base table only.
        {R"({"metrics": ["revenue"], "filters": ["region = 'EU'", "customers.region = 'EU'"]})",
         D::DuckDb,
         "SELECT\n  SUM(\"orders\".\"amount\") AS \"revenue\"\nFROM "
         "read_parquet('data/orders.parquet') AS \"orders\"\n"
         "WHERE region = 'EU' AND customers.region = 'EU'"},
        // Metric filters: FILTER where the dialect has it, CASE inside the arguments otherwise.
        {R"({"metrics": ["paid_revenue"]})", D::Databricks,
         "SELECT\n  SUM(`orders`.`amount`) FILTER (WHERE (`orders`.`status` = 'paid' OR "
         "`orders`.`status` = "
         "'shipped') AND `orders`.`amount` > 0) AS `paid_revenue`\nFROM `orders`"},
        {R"({"metrics": ["paid_revenue"]})", D::SqlServer,
         "SELECT\n  SUM(CASE WHEN ([orders].[status] = 'paid' OR [orders].[status] = 'shipped') "
         "AND "
         "[orders].[amount] > 0 THEN [orders].[amount] END) AS [paid_revenue]\nFROM [orders]"},
        // Failure order: metric expression, its filters, query filters, then sort fields.
        {R"({"metrics": ["revenue", "broken"], "filters": ["("], "order_by": [{"field": "x"}]})",
         D::DuckDb,
         R"({"code":"bad_expression","expr":"SUM(amount) AS x","message":"unexpected trailing input starting at `AS`; expected a single expression"})"},
        {R"({"metrics": ["broken_filter"], "filters": ["("], "order_by": [{"field": "x"}]})",
         D::DuckDb,
         R"({"code":"bad_expression","expr":"status =","message":"sql parser error: Expected: an expression, found: EOF"})"},
        {R"({"metrics": ["revenue"], "filters": ["amount > 0", ""], "order_by": [{"field": "x"}]})",
         D::DuckDb,
         R"({"code":"bad_expression","expr":"","message":"sql parser error: Expected: an expression, found: EOF"})"},
        {R"({"metrics": ["revenue"], "filters": ["amount > 0"], "order_by": [{"field": "x"}]})",
         D::DuckDb, R"({"code":"unknown_sort_field","name":"x","available":["revenue"]})"},
    };
    // The query is streamed on failure so the failing row can be identified.
    for (const Case& c : cases) EXPECT_EQ(sql_for(p, c.query, c.dialect), c.expected) << c.query;
}

// One check per stage: malformed JSON reports the parser's position, well-formed JSON of the wrong
// shape reports a bad query, and a valid query with no metrics yields a coded error.
TEST(RenderStatement, TextEntryReportsEachStage) {
    const Project p = worked_project();
    EXPECT_EQ(sql_for(p, R"({"metrics": [NaN]})", D::DuckDb), "expected value at line 1 column 14");
    EXPECT_EQ(sql_for(p, R"({"dimensions": []})", D::DuckDb), "bad query: missing field `metrics`");
    EXPECT_EQ(sql_for(p, R"({"metrics": []})", D::DuckDb), R"({"code":"no_metrics"})");
}

TEST(RenderRelation, TableFunctionsAndRelations) {
    using F = SourceFormat;
    struct Case {
        F format;
        std::optional<std::string> location;
        std::optional<std::string> schema;
        std::optional<std::string> relation;
        D dialect;
        std::string_view expected;
    };
    // DuckDB reads file formats through table functions aliased to the model name; Txt uses the
    // CSV reader, and Json ignores schema and relation. Embedded quotes are doubled in each
    // dialect's own quoting: ' in literals, ` in Databricks, ] in SQL Server. An alias appears
    // only when a relation is given; otherwise the model name itself is the target.
    const Case cases[] = {
        {F::Delta, "s3://b/t", {}, {}, D::DuckDb, R"(delta_scan('s3://b/t') AS "orders")"},
        {F::Iceberg, "w/t", {}, {}, D::DuckDb, R"(iceberg_scan('w/t') AS "orders")"},
        {F::Parquet,
         "it's.parquet",
         {},
         {},
         D::DuckDb,
         R"(read_parquet('it''s.parquet') AS "orders")"},
        {F::Csv, "a.csv", {}, {}, D::DuckDb, R"(read_csv_auto('a.csv') AS "orders")"},
        {F::Txt, "a.txt", {}, {}, D::DuckDb, R"(read_csv_auto('a.txt') AS "orders")"},
        {F::Json, "a.json", "s", "r", D::DuckDb, R"(read_json_auto('a.json') AS "orders")"},
        // A file format without a location, or a database format with one, names the relation.
        {F::Parquet, {}, {}, {}, D::DuckDb, R"("orders")"},
        {F::Postgres, "host", {}, {}, D::DuckDb, R"("orders")"},
        {F::Parquet, "a.parquet", {}, {}, D::Postgres, R"("orders")"},
        {F::Postgres,
         {},
         "analytics",
         "fct_orders",
         D::Postgres,
         R"("analytics"."fct_orders" AS "orders")"},
        {F::Snowflake, {}, "analytics", {}, D::Snowflake, R"("analytics"."orders")"},
        {F::Snowflake, {}, {}, "orders", D::Snowflake, R"("orders")"},
        {F::Databricks, {}, "a`b", "r", D::Databricks, "`a``b`.`r` AS `orders`"},
        {F::Sqlserver, {}, "dbo", "x]y", D::SqlServer, "[dbo].[x]]y] AS [orders]"},
    };
    for (const Case& c : cases) {
        // The builder converts to a Model, so one line builds a model holding only the case's
        // source.
        Model model = ModelBuilder("orders").source(c.format, c.location, c.schema, c.relation);
        EXPECT_EQ(render_relation(model, c.dialect), c.expected) << c.expected;
    }
}

// Under a directory, a relative location is read from there; absolute, home-relative and URI
// locations, and relations, are written as without one.
TEST(RenderRelation, RelativeLocationsUnderADirectory) {
    using F = SourceFormat;
    // Each row pairs a location with the DuckDB target expected under the base directory /p/q.
    // Quoting is applied after the join, as the doubled quote in the second row shows.
    const std::pair<std::optional<std::string>, std::string_view> cases[] = {
        {"data/o.parquet", R"(read_parquet('/p/q/data/o.parquet') AS "orders")"},
        {"./o's.parquet", R"(read_parquet('/p/q/./o''s.parquet') AS "orders")"},
        {"data/*.parquet", R"(read_parquet('/p/q/data/*.parquet') AS "orders")"},
        {"/abs/o.parquet", R"(read_parquet('/abs/o.parquet') AS "orders")"},
        {"~/o.parquet", R"(read_parquet('~/o.parquet') AS "orders")"},
        {"s3://b/o.parquet", R"(read_parquet('s3://b/o.parquet') AS "orders")"},
        {std::nullopt, R"("orders")"},
    };
    for (const auto& [location, expected] : cases) {
        Model model = ModelBuilder("orders").source(F::Parquet, location, {}, {});
        // Passing the directory with and without a trailing slash must give the same path, so no
        // doubled slash appears.
        EXPECT_EQ(render_relation(model, D::DuckDb, {}, "/p/q"), expected);
        EXPECT_EQ(render_relation(model, D::DuckDb, {}, "/p/q/"), expected);
    }
    Model model = ModelBuilder("orders").source(F::Parquet, "data/o.parquet", {}, {});
    // A dialect that names the relation ignores the directory altogether.
    EXPECT_EQ(render_relation(model, D::Postgres, {}, "/p/q"), R"("orders")");
}

}  // namespace
}  // namespace tarvix::sql
