#include <gtest/gtest.h>

#include <string>

#include "plan_fixture.hpp"
#include "sql/src/render/statement.hpp"

namespace tarvix::sql {
namespace {

using testing::make_project;
using testing::ModelBuilder;
using C = Cardinality;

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

std::string compiled(const Project& project, std::string_view query, Dialect dialect,
                     const PlanOptions& options) {
    auto result = compile_from_json(project, query, dialect, options);
    if (result) return result->sql;
    if (const auto* error = std::get_if<QueryError>(&result.error())) return error->to_json();
    if (const auto* error = std::get_if<ReadError>(&result.error())) return error->message();
    return "json";
}

// Both doors are one planner: with every option off it is generate_sql, and for queries that
// use no extension the options change nothing.
TEST(Compile, BothDoorsWriteTheSameStatements) {
    const Project project = shop();
    for (
        std::string_view query : {
            R"({"metrics":["revenue"],"dimensions":["customers.region"],"grain":"month","limit":3})",
            R"({"metrics":["revenue"],"filters":["amount > 1 OR status = 'x'","amount < 9"]})",
            R"({"metrics":["revenue"],"order_by":[{"field":"revenue","desc":true}]})",
            R"({"metrics":["revenue"],"dimensions":["nope"]})",
            R"({"metrics":["revenue"],"dimensions":["items.sku"]})",
        }) {
        for (Dialect dialect : kAllDialects) {
            auto basic = generate_sql_from_json(project, query, dialect);
            const std::string off = compiled(project, query, dialect, PlanOptions{});
            EXPECT_EQ(off, compiled(project, query, dialect, PlanOptions::all())) << query;
            if (basic) {
                EXPECT_EQ(*basic, off) << query;
            }
        }
    }
}

TEST(Compile, MetricsAcrossTablesInTheDialectsOfTheirOwn) {
    const Project project = shop();
    const char* query =
        R"({"metrics":["revenue","customer_count"],"dimensions":["region"],"limit":5})";
    EXPECT_EQ(compiled(project, query, Dialect::Databricks, PlanOptions::all()),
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
    EXPECT_EQ(
        compiled(project, R"({"metrics":["units","customer_count"],"limit":1})", Dialect::SqlServer,
                 PlanOptions::all()),
        "SELECT TOP (1)\n"
        "  [items].[units] AS [units],\n"
        "  [customers].[customer_count] AS [customer_count]\n"
        "FROM (\nSELECT\n  COUNT(*) AS [units]\nFROM [items]\n) AS [items]\n"
        "CROSS JOIN (\nSELECT\n  COUNT(*) AS [customer_count]\nFROM [customers]\n) AS [customers]");
    // Off, the same query is refused as before.
    EXPECT_EQ(compiled(project, query, Dialect::Databricks, PlanOptions{}),
              R"({"code":"metrics_span_tables","tables":["orders","customers"]})");
}

// A column named through its table is kept as written; the EXISTS path names its tables as the
// joins do, so the text resolves inside it.
TEST(Compile, FiltersAcrossFanOutAndTimeRanges) {
    const Project project = shop();
    EXPECT_EQ(
        compiled(
            project,
            R"({"metrics":["customer_count"],"filters":["items.sku = 'a' OR items.sku = 'b'"],)"
            R"("time_range":{"start":"2024-01-01","end":"2024-02-01 10:30"}})",
            Dialect::SqlServer, PlanOptions::all()),
        "SELECT\n  COUNT(*) AS [customer_count]\nFROM [customers]\n"
        "WHERE EXISTS (SELECT 1 FROM [orders], [items] WHERE [customers].[customer_id] = "
        "[orders].[customer_id] AND [orders].[id] = [items].[id] AND "
        "(items.sku = 'a' OR items.sku = 'b')) AND "
        "[customers].[signed_up_at] >= CAST('2024-01-01' AS DATE) AND "
        "[customers].[signed_up_at] < CAST('2024-02-01 10:30' AS DATETIME2)");
    EXPECT_EQ(
        compiled(project, R"({"metrics":["revenue"],"time_range":{"end":"2024-02-01T10:30:00.5"}})",
                 Dialect::Postgres, PlanOptions::all()),
        "SELECT\n  SUM(\"orders\".\"amount\") FILTER (WHERE \"orders\".\"status\" = 'paid') AS "
        "\"revenue\"\nFROM \"orders\"\nWHERE \"orders\".\"created_at\" < TIMESTAMP "
        "'2024-02-01 10:30:00.5'");
    for (const char* bound :
         {"2023-02-29", "2024-1-01", "2024-01-01T25:00", "2024-01-01T10:00:00.", "2024-01-01Z"}) {
        const std::string query =
            std::string(R"({"metrics":["revenue"],"time_range":{"start":")") + bound + "\"}}";
        EXPECT_EQ(compiled(project, query, Dialect::DuckDb, PlanOptions::all()),
                  "invalid value: string \"" + std::string(bound) +
                      "\", expected an ISO 8601 date or timestamp");
    }
    EXPECT_EQ(compiled(project, R"({"metrics":["revenue"],"time_range":{}})", Dialect::DuckDb,
                       PlanOptions{}),
              "unknown field `time_range`, expected one of `metrics`, `dimensions`, `filters`, "
              "`grain`, `order_by`, `limit`");
}

}  // namespace
}  // namespace tarvix::sql
