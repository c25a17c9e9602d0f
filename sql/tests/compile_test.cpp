/*
 * Runs compile_from_json against small shop projects and checks whole statements, or slices of
 * them, in several dialects. Each test builds its project with shop() or make_project and renders
 * queries through compiled(), which turns success and failure alike into one string. The expected
 * strings pin down several behaviours: agreement with generate_sql when the options are off, and
 * metrics of several tables joined as subqueries. They also pin down relative file locations, NULL
 * placement in sorts, filters across one-to-many roads written as EXISTS, refusals with
 * suggestions, and unique output names.
 */
#include "sql/src/compile/compile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "plan_fixture.hpp"

namespace tarvix::sql {
namespace {

using testing::failure_text;
using testing::make_project;
using testing::ModelBuilder;
using C = Cardinality;

// Orders reaches customers many-to-one and items one-to-many, so orders→items is the fan-out road
// the filter tests cross, and customers→orders→items is a two-hop one. revenue carries the
// condition status = 'paid', which the expected SQL writes as FILTER (WHERE …). The time_range
// test filters on created_at for orders and on signed_up_at for customers.
Project shop() {
    return make_project({
        ModelBuilder("orders")
            .columns({"id", "customer_id", "amount", "status"})
            .column("created_at", true)
            .metric("revenue", "SUM(amount)", {"status = 'paid'"})
            .join("customers", C::ManyToOne, "customer_id")
            .join("items", C::OneToMany, "id"),
        ModelBuilder("customers")
            .columns({"customer_id", "region"})
            .column("signed_up_at", true)
            .metric("customer_count", "COUNT(*)"),
        ModelBuilder("items").columns({"item_id", "id", "sku"}).metric("units", "COUNT(*)"),
    });
}

// Folds both outcomes into one string so that each expectation is a single comparison. A success
// gives the SQL text. A failure gives failure_text: JSON for planner refusals and "bad query: …"
// for reader errors, as the expected strings show.
std::string compiled(const Project& project, std::string_view query, Dialect dialect,
                     const PlanOptions& options) {
    auto result = compile_from_json(project, query, dialect, options);
    return result ? result->sql : failure_text(result.error());
}

// Both doors are one planner: with every option off it is generate_sql, and for queries that
// use no extension the options change nothing.
TEST(Compile, BothDoorsWriteTheSameStatements) {
    const Project project = shop();
    // The queries include an unknown dimension and a fan-out dimension (items.sku), so the
    // agreement is checked on refusal text as well as on SQL.
    for (
        std::string_view query : {
            R"({"metrics":["revenue"],"dimensions":["customers.region"],"grain":"month","limit":3})",
            R"({"metrics":["revenue"],"filters":["amount > 1 OR status = 'x'","amount < 9"]})",
            R"({"metrics":["revenue"],"order_by":[{"field":"revenue","desc":true}]})",
            R"({"metrics":["revenue"],"dimensions":["nope"]})",
            R"({"metrics":["revenue"],"dimensions":["items.sku"]})",
        }) {
        for (Dialect dialect : kAllDialects) {
            // generate_sql may refuse a query that compiled still renders as failure text; in that
            // case only the two option sets are compared with each other.
            auto basic = generate_sql_from_json(project, query, dialect);
            const std::string off = compiled(project, query, dialect, PlanOptions{});
            // Off and extended must give identical text for every query here, because none of them
            // uses an extension.
            EXPECT_EQ(off, compiled(project, query, dialect, PlanOptions::extended())) << query;
            // The text is compared with generate_sql only when it produced SQL.
            if (basic) {
                EXPECT_EQ(*basic, off) << query;
            }
        }
    }
}

// Metrics of two tables are each aggregated in a subquery named after its own table, and the outer
// SELECT joins those subqueries on the shared dimension.
TEST(Compile, MetricsAcrossTablesInTheDialectsOfTheirOwn) {
    const Project project = shop();
    // region is named without a table. The expected SQL resolves it to customers.region in both
    // subqueries, and COALESCE takes whichever side the FULL OUTER JOIN filled.
    const char* query =
        R"({"metrics":["revenue","customer_count"],"dimensions":["region"],"limit":5})";
    // Databricks joins the dimension with <=>, the null-safe equality, so a NULL region from both
    // sides meets in one row rather than two.
    EXPECT_EQ(compiled(project, query, Dialect::Databricks, PlanOptions::extended()),
              "SELECT\n"
              "  COALESCE(`orders`.`region`, `customers`.`region`) AS `region`,\n"
              "  `orders`.`revenue` AS `revenue`,\n"
              "  `customers`.`customer_count` AS `customer_count`\n"
              "FROM (\n"
              "SELECT\n"
              "  `customers`.`region` AS `region`,\n"
              "  SUM(`orders`.`amount`) FILTER (WHERE `orders`.`status` = 'paid') AS `revenue`\n"
              "FROM `orders`\n"
              "LEFT JOIN `customers` ON `orders`.`customer_id` = `customers`.`customer_id`\n"
              "GROUP BY 1\n"
              ") AS `orders`\n"
              "FULL OUTER JOIN (\n"
              "SELECT\n"
              "  `customers`.`region` AS `region`,\n"
              "  COUNT(*) AS `customer_count`\n"
              "FROM `customers`\n"
              "GROUP BY 1\n"
              ") AS `customers` ON `orders`.`region` <=> `customers`.`region`\n"
              "ORDER BY 1\n"
              "LIMIT 5");
    // With no dimensions there is nothing to join on, so the single-row subqueries are CROSS
    // JOINed. SQL Server writes the limit as TOP (1) after SELECT rather than as a LIMIT clause.
    EXPECT_EQ(
        compiled(project, R"({"metrics":["units","customer_count"],"limit":1})", Dialect::SqlServer,
                 PlanOptions::extended()),
        "SELECT TOP (1)\n"
        "  [items].[units] AS [units],\n"
        "  [customers].[customer_count] AS [customer_count]\n"
        "FROM (\nSELECT\n  COUNT(*) AS [units]\nFROM [items]\n) AS [items]\n"
        "CROSS JOIN (\nSELECT\n  COUNT(*) AS [customer_count]\nFROM [customers]\n) AS [customers]");
    // Off, generate_sql refuses the same query.
    EXPECT_EQ(compiled(project, query, Dialect::Databricks, PlanOptions{}),
              R"({"code":"metrics_span_tables","tables":["orders","customers"]})");
}

// A statement for the local session names relative file locations from the project's directory
// everywhere a table is read: FROM, the joins, the semi-joins of filters and NONE; absolute
// locations, home-relative ones and URIs stay as declared.
TEST(Compile, RelativeFilesAreReadUnderTheGivenDirectory) {
    // Not const, because the loop below rewrites each model's source.
    Project project = shop();
    // One location of each kind: relative, absolute and URI. Only the relative one is expected to
    // be joined to files_under.
    const std::pair<const char*, const char*> locations[] = {
        {"orders", "data/orders.parquet"},
        {"customers", "/srv/customers.parquet"},
        {"items", "s3://bucket/items.parquet"},
    };
    // Models are matched by table name; both format and location are set, so DuckDB reads each
    // table through read_parquet.
    for (const auto& [table, location] : locations) {
        for (ModelEntry& entry : project.models) {
            if (entry.model.table.name == table) {
                entry.model.source.format = SourceFormat::Parquet;
                entry.model.source.location = location;
            }
        }
    }
    PlanOptions options = PlanOptions::extended();
    // No trailing slash; the expected text shows a single '/' joining it to "data/orders.parquet".
    options.files_under = "/p/shop";
    // customer_count is planned from customers, so orders is read only inside the filters: the
    // EXISTS for orders.amount and the NOT EXISTS for NONE. The rewrite therefore has to reach
    // those sub-queries, not only FROM.
    const std::string sql =
        compiled(project,
                 R"j({"metrics":["customer_count"],"dimensions":["region"],)j"
                 R"j("filters":["orders.amount > 1", "NONE(orders.status = 'x')"]})j",
                 Dialect::DuckDb, options);
    EXPECT_NE(sql.find(R"(read_parquet('/p/shop/data/orders.parquet') AS "orders")"),
              std::string::npos)
        << sql;
    // The declared relative text must appear nowhere, which shows that every read of orders was
    // rewritten and not just the first.
    EXPECT_EQ(sql.find("'data/orders.parquet'"), std::string::npos) << sql;
    // The absolute location is written as declared.
    EXPECT_NE(sql.find("read_parquet('/srv/customers.parquet')"), std::string::npos) << sql;
    // Without a directory the locations are written as declared (what compile_query shows).
    options.files_under = {};
    // With files_under cleared, a query planned from orders must show the relative location
    // unchanged in FROM.
    const std::string declared =
        compiled(project, R"({"metrics":["revenue"],"dimensions":["customers.region"]})",
                 Dialect::DuckDb, options);
    EXPECT_NE(declared.find(R"(read_parquet('data/orders.parquet') AS "orders")"),
              std::string::npos)
        << declared;
}

// A sort key's `nulls` is written as the engine's NULLS FIRST / LAST, or, where the engine has
// no such clause and sorts NULLs as the smallest values, as a CASE key before it where that
// placement is not what was asked.
TEST(Compile, NullsPlacementOfSortKeys) {
    const Project project = shop();
    // revenue asks for DESC with NULLs first, and status asks for ascending with NULLs last. On
    // SQL Server, which has no NULLS clause and sorts NULLs lowest, both requests differ from the
    // engine's own placement.
    const std::string query =
        R"({"metrics":["revenue"],"dimensions":["status"],"order_by":[)"
        R"({"field":"revenue","desc":true,"nulls":"first"},{"field":"status","nulls":"last"}]})";
    // In the SQL Server case the CASE key gives 0 to the rows that must come first. For revenue,
    // NULL→0 sorts before non-NULL→1; for status, NULL→1 puts NULLs after the values.
    const std::pair<Dialect, std::string_view> cases[] = {
        {Dialect::DuckDb, "ORDER BY \"revenue\" DESC NULLS FIRST, \"status\" NULLS LAST"},
        {Dialect::Postgres, "ORDER BY \"revenue\" DESC NULLS FIRST, \"status\" NULLS LAST"},
        {Dialect::Databricks, "ORDER BY `revenue` DESC NULLS FIRST, `status` NULLS LAST"},
        {Dialect::SqlServer,
         "ORDER BY CASE WHEN [revenue] IS NULL THEN 0 ELSE 1 END, [revenue] DESC, CASE WHEN "
         "[status] IS NULL THEN 1 ELSE 0 END, [status]"},
    };
    // Only the ORDER BY fragment is matched, so the rest of each statement is free to differ.
    for (const auto& [dialect, expected] : cases) {
        const std::string sql = compiled(project, query, dialect, PlanOptions::extended());
        EXPECT_NE(sql.find(expected), std::string::npos) << sql;
    }
    // SQL Server's own placement needs no CASE key.
    EXPECT_NE(compiled(project,
                       R"({"metrics":["revenue"],"dimensions":["status"],"order_by":[)"
                       R"({"field":"revenue","desc":true,"nulls":"last"},)"
                       R"({"field":"status","nulls":"first"}]})",
                       Dialect::SqlServer, PlanOptions::extended())
                  .find("ORDER BY [revenue] DESC, [status]"),
              std::string::npos);
}

// A column named through its table is written resolved and quoted, as every other identifier;
// the EXISTS path names its tables as the joins do, so the text resolves inside it.
TEST(Compile, FiltersAcrossFanOutAndTimeRanges) {
    const Project project = shop();
    // From customers, items lies two one-to-many hops away, so the OR filter becomes one EXISTS
    // over orders and items with both join conditions in its WHERE. The start is inclusive (>=)
    // and cast as DATE because it has no time. The end is exclusive (<) and cast as DATETIME2
    // because it carries 10:30.
    EXPECT_EQ(
        compiled(
            project,
            R"({"metrics":["customer_count"],"filters":["items.sku = 'a' OR items.sku = 'b'"],)"
            R"("time_range":{"start":"2024-01-01","end":"2024-02-01 10:30"}})",
            Dialect::SqlServer, PlanOptions::extended()),
        "SELECT\n  COUNT(*) AS [customer_count]\nFROM [customers]\n"
        "WHERE EXISTS (SELECT 1 FROM [orders], [items] WHERE [customers].[customer_id] = "
        "[orders].[customer_id] AND [orders].[id] = [items].[id] AND "
        "([items].[sku] = 'a' OR [items].[sku] = 'b')) AND "
        "[customers].[signed_up_at] >= CAST('2024-01-01' AS DATE) AND "
        "[customers].[signed_up_at] < CAST('2024-02-01 10:30' AS DATETIME2)");
    // An end alone gives only the < condition. Postgres writes a TIMESTAMP literal with a space
    // for the T and keeps the fraction .5.
    EXPECT_EQ(
        compiled(project, R"({"metrics":["revenue"],"time_range":{"end":"2024-02-01T10:30:00.5"}})",
                 Dialect::Postgres, PlanOptions::extended()),
        "SELECT\n  SUM(\"orders\".\"amount\") FILTER (WHERE \"orders\".\"status\" = 'paid') AS "
        "\"revenue\"\nFROM \"orders\"\nWHERE \"orders\".\"created_at\" < TIMESTAMP "
        "'2024-02-01 10:30:00.5'");
    // Each bound is malformed in one way: 2023 is not a leap year, the month lacks its second
    // digit, hour 25 is out of range, a dot has no fraction digits, and a date carries a zone
    // suffix. Each must be refused by the reader with the same message.
    for (const char* bound :
         {"2023-02-29", "2024-1-01", "2024-01-01T25:00", "2024-01-01T10:00:00.", "2024-01-01Z"}) {
        const std::string query =
            std::string(R"({"metrics":["revenue"],"time_range":{"start":")") + bound + "\"}}";
        EXPECT_EQ(compiled(project, query, Dialect::DuckDb, PlanOptions::extended()),
                  "bad query: invalid value: string \"" + std::string(bound) +
                      "\", expected an ISO 8601 date or timestamp");
    }
    // With the options off, time_range is not a field at all, so the strict reader refuses before
    // planning and lists only the fields generate_sql reads.
    EXPECT_EQ(compiled(project, R"({"metrics":["revenue"],"time_range":{}})", Dialect::DuckDb,
                       PlanOptions{}),
              "bad query: unknown field `time_range`, expected one of `metrics`, `dimensions`, "
              "`filters`, "
              "`grain`, `order_by`, `limit`");
}

// A condition across a one-to-many road keeps a base row when it holds with some row of the
// outer join along the road: conditions of several filters on one road are tested against the
// same related row, a condition that can hold without related rows also asks NOT EXISTS, later
// hops are outer-joined where the condition could hold without them, and NONE and EVERY ask about
// every related row.
TEST(Compile, FiltersAcrossFanOutMeanTheOuterJoin) {
    const Project project = shop();
    struct Case {
        const char* filters;
        const char* metric;
        const char* expected;  // the WHERE clause, or the refusal
    };
    // The cases are chained as follows. Two filters on one road share a single EXISTS, so both
    // conditions must hold on the same item. An OR that can hold without items adds "base
    // condition AND NOT EXISTS". An AND keeps its base part outside. IS NULL and COALESCE hold on
    // a missing item, so they add NOT EXISTS; COALESCE's test is written with NULL in place of the
    // column. Across two hops, items is LEFT JOINed only when the condition can hold without it.
    // EVERY becomes NOT EXISTS of a row whose CASE gives 1, that is, where the condition is false
    // or NULL.
    const Case cases[] = {
        {R"j(["items.sku = 'a'", "items.item_id > 1"])j", "revenue",
         "EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\" AND "
         "\"items\".\"sku\" = 'a' AND \"items\".\"item_id\" > 1)"},
        {R"j(["status = 'open' OR items.sku = 'a'"])j", "revenue",
         "EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\" AND "
         "(\"orders\".\"status\" = 'open' OR \"items\".\"sku\" = 'a')) OR (\"orders\".\"status\" "
         "= 'open' AND NOT EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = "
         "\"items\".\"id\"))"},
        {R"j(["amount > 1 AND items.sku = 'a'"])j", "revenue",
         "\"orders\".\"amount\" > 1 AND EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = "
         "\"items\".\"id\" AND \"items\".\"sku\" = 'a')"},
        {R"j(["NOT (items.sku = 'a')"])j", "revenue",
         "EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\" AND NOT "
         "(\"items\".\"sku\" = 'a'))"},
        {R"j(["items.sku IS NULL"])j", "revenue",
         "EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\" AND "
         "\"items\".\"sku\" IS NULL) OR NOT EXISTS (SELECT 1 FROM \"items\" WHERE "
         "\"orders\".\"id\" = \"items\".\"id\")"},
        {R"j(["COALESCE(items.sku, 'x') = 'x'"])j", "revenue",
         "EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\" AND "
         "COALESCE(\"items\".\"sku\", 'x') = 'x') OR (COALESCE(NULL, 'x') = 'x' AND NOT EXISTS "
         "(SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\"))"},
        {R"j(["items.sku IS NULL"])j", "customer_count",
         "EXISTS (SELECT 1 FROM \"orders\" LEFT JOIN \"items\" ON \"orders\".\"id\" = "
         "\"items\".\"id\" WHERE \"customers\".\"customer_id\" = \"orders\".\"customer_id\" AND "
         "\"items\".\"sku\" IS NULL) OR NOT EXISTS (SELECT 1 FROM \"orders\" WHERE "
         "\"customers\".\"customer_id\" = \"orders\".\"customer_id\")"},
        {R"j(["items.sku = 'a'"])j", "customer_count",
         "EXISTS (SELECT 1 FROM \"orders\", \"items\" WHERE \"customers\".\"customer_id\" = "
         "\"orders\".\"customer_id\" AND \"orders\".\"id\" = \"items\".\"id\" AND "
         "\"items\".\"sku\" = 'a')"},
        {R"j(["NONE(items)", "EVERY(items.sku = 'a')"])j", "revenue",
         "NOT EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\") AND NOT "
         "EXISTS (SELECT 1 FROM \"items\" WHERE \"orders\".\"id\" = \"items\".\"id\" AND CASE WHEN "
         "\"items\".\"sku\" = 'a' THEN 0 ELSE 1 END = 1)"},
        {R"j(["status = 'x' OR NONE(items.sku = 'a' AND amount > 1)"])j", "revenue",
         "\"orders\".\"status\" = 'x' OR NOT EXISTS (SELECT 1 FROM \"items\" WHERE "
         "\"orders\".\"id\" = \"items\".\"id\" AND \"items\".\"sku\" = 'a' AND "
         "\"orders\".\"amount\" > 1)"},
        {R"j(["NONE(status = 'x')"])j", "revenue",
         "{\"code\":\"quantifier_without_fan_out\",\"filter\":\"NONE(status = "
         "'x')\",\"quantifier\":\"NONE\"}"},
        {R"j(["EVERY(items)"])j", "revenue",
         "{\"code\":\"bad_expression\",\"expr\":\"EVERY(items)\",\"message\":\"EVERY takes a "
         "condition on the related rows, not a table\"}"},
        {R"j(["NONE(items.sku = 'a', 1)"])j", "revenue",
         "{\"code\":\"bad_expression\",\"expr\":\"NONE(items.sku = 'a', 1)\",\"message\":\"NONE "
         "takes one condition\"}"},
    };
    for (const Case& c : cases) {
        // The case's filter array is pasted into the query as raw JSON text.
        const std::string query =
            std::string(R"({"metrics":[")") + c.metric + R"("],"filters":)" + c.filters + "}";
        const std::string sql =
            compiled(project, query, Dialect::Postgres, PlanOptions::extended());
        // rfind finds the outer statement's WHERE, the only one preceded by a newline, and +7
        // skips "\nWHERE ". A refusal contains none, so the whole failure text is compared.
        const auto where = sql.rfind("\nWHERE ");
        EXPECT_EQ(where == std::string::npos ? sql : sql.substr(where + 7), c.expected)
            << c.filters;
    }
}

// What an engine would reject, or answer for another question than the one asked, is refused
// before any SQL is written; the suggestions are written the way the query must name them.
TEST(Compile, RefusesFiltersAndSortsThatWouldMisleadTheEngine) {
    const Project project = shop();
    struct Case {
        const char* query;
        const char* expected;
    };
    // Adjacent raw literals concatenate, so splitting an expected string mid-word changes nothing.
    // A window aggregate (OVER) counts as an aggregate in a filter. regoin is suggested as
    // customers.region because the query is planned from orders. The candidates of an ambiguous
    // sort, and the available fields of an unknown one, are output names, such as
    // orders_customer_id, and not column names.
    const Case cases[] = {
        {R"j({"metrics":["revenue"],"filters":["SUM(amount) > 3500"]})j",
         R"j({"code":"aggregate_in_filter","filter":"SUM(amount) > 3500"})j"},
        {R"j({"metrics":["revenue"],"filters":["amount < 0.2 * AVG(amount) OVER ()"]})j",
         R"j({"code":"aggregate_in_filter","filter":"amount < 0.2 * AVG(amount) OVER ()"})j"},
        {R"j({"metrics":["revenue"],"filters":["regoin = 'EU'"]})j",
         R"j({"code":"unknown_column","name":"regoin","suggestions":["customers.region"],"t)j"
         R"j(able":"orders"})j"},
        {R"j({"metrics":["revenue"],"filters":["amout > 1"]})j",
         R"j({"code":"unknown_column","name":"amout","suggestions":["amount"],"table":"orde)j"
         R"j(rs"})j"},
        {R"j({"metrics":["revenue"],"filters":["customers.regon = 'EU'"]})j",
         R"j({"code":"unknown_column","name":"customers.regon","suggestions":["customers.re)j"
         R"j(gion"],"table":"customers"})j"},
        {R"j({"metrics":["revenue"],"dimensions":["orders.customer_id","customers.customer_)j"
         R"j(id"],"order_by":[{"field":"customer_id"}]})j",
         R"j({"code":"ambiguous_sort_field","name":"customer_id","candidates":["orders_cust)j"
         R"j(omer_id","customers_customer_id"]})j"},
        {R"j({"metrics":["revenue"],"dimensions":["status"],"order_by":[{"field":"sku"}]})j",
         R"j({"code":"unknown_sort_field","name":"sku","available":["status","revenue"]})j"},
    };
    for (const Case& c : cases) {
        // Every case is checked in DuckDB only.
        EXPECT_EQ(compiled(project, c.query, Dialect::DuckDb, PlanOptions::extended()), c.expected)
            << c.query;
    }
    // A sub-query with a FROM of its own aggregates its own rows.
    EXPECT_NE(compiled(project,
                       R"j({"metrics":["revenue"],"filters":["amount > (SELECT AVG(v) FROM t)"]})j",
                       Dialect::DuckDb, PlanOptions::extended())
                  .find("WHERE \"orders\".\"amount\" > (SELECT AVG(v) FROM t)"),
              std::string::npos);
}

// Two dimensions with one column name come out under names of their own, and a sort field may
// name either by its table.
TEST(Compile, OutputNamesAreUnique) {
    const Project project = shop();
    // customer_id comes from two tables and region twice from one. The sort names the first by its
    // table (customers.customer_id) and the second by its output name (customers_region).
    const char* query =
        R"j({"metrics":["revenue"],"dimensions":["orders.customer_id","customers.customer_id",)j"
        R"j("region","region"],"order_by":[{"field":"customers.customer_id","desc":true},)j"
        R"j({"field":"customers_region"}]})j";
    // Clashing names take their table's prefix. A repeat of the same column still clashes after
    // prefixing, so the second one becomes customers_region_2. Each dimension keeps its own GROUP
    // BY position, 1 to 4, even when repeated.
    EXPECT_EQ(
        compiled(project, query, Dialect::Postgres, PlanOptions::extended()),
        "SELECT\n"
        "  \"orders\".\"customer_id\" AS \"orders_customer_id\",\n"
        "  \"customers\".\"customer_id\" AS \"customers_customer_id\",\n"
        "  \"customers\".\"region\" AS \"customers_region\",\n"
        "  \"customers\".\"region\" AS \"customers_region_2\",\n"
        "  SUM(\"orders\".\"amount\") FILTER (WHERE \"orders\".\"status\" = 'paid') AS "
        "\"revenue\"\n"
        "FROM \"orders\"\n"
        "LEFT JOIN \"customers\" ON \"orders\".\"customer_id\" = \"customers\".\"customer_id\"\n"
        "GROUP BY 1, 2, 3, 4\n"
        "ORDER BY \"customers_customer_id\" DESC, \"customers_region\"");
    // generate_sql keeps the names as they are.
    EXPECT_NE(compiled(project, R"j({"metrics":["revenue"],"dimensions":["region","region"]})j",
                       Dialect::Postgres, PlanOptions{})
                  .find("AS \"region\",\n  \"customers\".\"region\" AS \"region\""),
              std::string::npos);
}

// Metrics of one name on two tables come out under their tables' names; a metric asked for twice
// is numbered; a sort field names either by its table.
TEST(Compile, MetricNamesAreUniqueAcrossTables) {
    // Both tables define a metric n, so a bare n is ambiguous and the query must name it with its
    // table.
    const Project project = make_project({
        ModelBuilder("orders")
            .columns({"id", "customer_id"})
            .metric("n", "COUNT(*)")
            .join("customers", C::ManyToOne, "customer_id"),
        ModelBuilder("customers").columns({"customer_id", "region"}).metric("n", "COUNT(*)"),
    });
    // orders.n is asked for twice, and the sort names customers.n through its table.
    const char* query =
        R"({"metrics":["orders.n","customers.n","orders.n"],"dimensions":["region"],)"
        R"("order_by":[{"field":"customers.n","desc":true}]})";
    // Called directly rather than through compiled(), so that result->columns can be read.
    auto result = compile_from_json(project, query, Dialect::DuckDb, PlanOptions::extended());
    // ASSERT ends the test here on failure, since the lines below dereference result.
    ASSERT_TRUE(result.has_value());
    std::vector<std::string> names;
    for (const OutputColumn& column : result->columns) names.push_back(column.name);
    // The dimension comes first and then the metrics in the order asked; the repeat is numbered
    // orders_n_2.
    EXPECT_EQ(names, (std::vector<std::string>{"region", "orders_n", "customers_n", "orders_n_2"}));
    // Each metric is read from its table's subquery under its own name n and is renamed only in
    // the outer SELECT.
    EXPECT_NE(result->sql.find("\"orders\".\"n\" AS \"orders_n\",\n  \"customers\".\"n\" AS "
                               "\"customers_n\",\n  \"orders\".\"n\" AS \"orders_n_2\""),
              std::string::npos)
        << result->sql;
    // customers.n in the sort is written as its output name customers_n.
    EXPECT_TRUE(result->sql.ends_with("ORDER BY \"customers_n\" DESC")) << result->sql;
    // A bare n in the sort matches both tables' metrics, so it is refused with both output names
    // as candidates.
    EXPECT_EQ(
        compiled(project, R"({"metrics":["orders.n","customers.n"],"order_by":[{"field":"n"}]})",
                 Dialect::DuckDb, PlanOptions::extended()),
        R"({"code":"ambiguous_sort_field","name":"n","candidates":["orders_n","customers_n"]})");
}

}  // namespace
}  // namespace tarvix::sql
