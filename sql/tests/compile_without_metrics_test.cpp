// compile_query's questions without metrics (the combinations of dimensions), the smallest and
// largest value of a dimension, and the engines' own aggregates in each dialect.
#include <gtest/gtest.h>

#include <string>

#include "plan_fixture.hpp"
#include "sql/src/compile/compile.hpp"

namespace tarvix::sql {
namespace {

using testing::failure_text;
using testing::make_project;
using testing::ModelBuilder;
using C = Cardinality;

// Orders of customers, their items of products; a warehouse no road reaches; profiles one to
// one with customers both ways.
Project shop() {
    // The metrics cover engine aggregates spelled in several ways. p50 and p90 carry status =
    // 'paid', which each dialect must apply without touching the fraction, and spread mixes MAX
    // with a quantile. warehouses declares no joins, so nothing reaches it. customers and profiles
    // join each other one-to-one in both directions.
    Project project = make_project({
        ModelBuilder("orders")
            .columns({"id", "customer_id", "amount", "status"})
            .column("ordered_at", true)
            .metric("revenue", "SUM(amount)")
            .metric("p50", "quantile_cont(amount, 0.5)", {"status = 'paid'"})
            .metric("typical", "median(amount)")
            .metric("usual_status", "mode(status)")
            .metric("p90", "approx_quantile(amount, 0.9)", {"status = 'paid'"})
            .metric("customers_seen", "approx_count_distinct(customer_id)")
            .metric("p50_ordered", "percentile_cont(0.5) WITHIN GROUP (ORDER BY amount)")
            .metric("p50_top", "percentile_disc(0.5) WITHIN GROUP (ORDER BY amount DESC)")
            .metric("spread", "MAX(amount) - quantile_disc(amount, 0.5)")
            .join("customers", C::ManyToOne, "customer_id")
            .join("items", C::OneToMany, "id"),
        ModelBuilder("customers")
            .columns({"customer_id", "region"})
            .join("profiles", C::OneToOne, "customer_id"),
        ModelBuilder("profiles")
            .columns({"customer_id", "bio"})
            .join("customers", C::OneToOne, "customer_id"),
        ModelBuilder("items")
            .columns({"item_id", "id", "product_id", "sku"})
            .join("orders", C::ManyToOne, "id")
            .join("products", C::ManyToOne, "product_id"),
        ModelBuilder("products").columns({"product_id", "category"}),
        ModelBuilder("warehouses").columns({"warehouse_id", "city"}),
    });
    // Relies on orders being the first model and ordered_at its last column; adding a column after
    // it in the builder would retype the wrong one.
    project.models.front().model.columns.back().type = "timestamp";  // ordered_at
    return project;
}

// Defaults to the extended options, since questions without metrics and min/max definitions are
// read only there. Tests pass PlanOptions{} to check generate_sql's rules.
std::string compiled(const Project& project, std::string_view query, Dialect dialect,
                     const PlanOptions& options = PlanOptions::extended()) {
    auto result = compile_from_json(project, query, dialect, options);
    return result ? result->sql : failure_text(result.error());
}

// The distinct combinations come from the one table that reaches every dimension without
// fan-out: the dimensions' own where one of them does, else the only other; a filter across a
// one-to-many road asks EXISTS, so no combination is repeated or invented.
TEST(CompileWithoutMetrics, CombinationsOfDimensions) {
    const Project project = shop();
    struct Case {
        const char* query;
        const char* expected;
    };
    // The table is chosen as follows. region with status comes from orders, which reaches
    // customers many-to-one. region with category comes from items, the one table that reaches
    // both customers (through orders) and products without fan-out. A filter on items from orders
    // or customers becomes EXISTS. warehouses is unreachable, so no table is listed. region with
    // bio is refused while listing customers and profiles. grain, time_range, having or filters
    // without metrics are refused as no_metrics. Without order_by, every dimension position is
    // sorted.
    const Case cases[] = {
        {R"({"dimensions":["status"]})",
         "SELECT\n  \"orders\".\"status\" AS \"status\"\nFROM \"orders\"\nGROUP BY 1\nORDER BY 1"},
        {R"({"metrics":[],"dimensions":["customers.region","status"],"limit":5})",
         "SELECT\n  \"customers\".\"region\" AS \"region\",\n  \"orders\".\"status\" AS "
         "\"status\"\nFROM \"orders\"\nLEFT JOIN \"customers\" ON \"orders\".\"customer_id\" = "
         "\"customers\".\"customer_id\"\nGROUP BY 1, 2\nORDER BY 1, 2\nLIMIT 5"},
        {R"({"dimensions":["customers.region","products.category"]})",
         "SELECT\n  \"customers\".\"region\" AS \"region\",\n  \"products\".\"category\" AS "
         "\"category\"\nFROM \"items\"\nLEFT JOIN \"orders\" ON \"items\".\"id\" = "
         "\"orders\".\"id\"\nLEFT JOIN \"customers\" ON \"orders\".\"customer_id\" = "
         "\"customers\".\"customer_id\"\nLEFT JOIN \"products\" ON \"items\".\"product_id\" = "
         "\"products\".\"product_id\"\nGROUP BY 1, 2\nORDER BY 1, 2"},
        {R"({"dimensions":["ordered_at:month","customers.region"],"filters":["items.sku = 'a'"],)"
         R"("order_by":[{"field":"region","desc":true}]})",
         "SELECT\n  date_trunc('month', \"orders\".\"ordered_at\") AS \"ordered_at_month\",\n  "
         "\"customers\".\"region\" AS \"region\"\nFROM \"orders\"\nLEFT JOIN \"customers\" ON "
         "\"orders\".\"customer_id\" = \"customers\".\"customer_id\"\nWHERE EXISTS (SELECT 1 FROM "
         "\"items\" WHERE \"orders\".\"id\" = \"items\".\"id\" AND \"items\".\"sku\" = "
         "'a')\nGROUP BY 1, 2\nORDER BY \"region\" DESC"},
        {R"({"dimensions":["region"],"filters":["items.sku = 'a'"]})",
         "SELECT\n  \"customers\".\"region\" AS \"region\"\nFROM \"customers\"\nWHERE EXISTS "
         "(SELECT 1 FROM \"orders\", \"items\" WHERE \"customers\".\"customer_id\" = "
         "\"orders\".\"customer_id\" AND \"orders\".\"id\" = \"items\".\"id\" AND "
         "\"items\".\"sku\" = 'a')\nGROUP BY 1\nORDER BY 1"},
        {R"({"dimensions":["customers.region","warehouses.city"]})",
         R"({"code":"unjoined_dimensions","dimensions":["customers.region","warehouses.city"],)"
         R"("tables":[]})"},
        {R"({"dimensions":["region","bio"]})",
         R"({"code":"unjoined_dimensions","dimensions":["region","bio"],)"
         R"("tables":["customers","profiles"]})"},
        {R"({"dimensions":["nope"]})",
         R"({"code":"unknown_dimension","name":"nope","suggestions":[]})"},
        {R"({"dimensions":["status"],"grain":"month"})", R"({"code":"no_metrics"})"},
        {R"({"dimensions":["status"],"time_range":{"start":"2024-01-01"}})",
         R"({"code":"no_metrics"})"},
        {R"({"dimensions":["status"],"having":["revenue > 1"]})", R"({"code":"no_metrics"})"},
        {R"({"filters":["status = 'x'"]})", R"({"code":"no_metrics"})"},
    };
    // Every case is checked in Postgres.
    for (const Case& c : cases) {
        EXPECT_EQ(compiled(project, c.query, Dialect::Postgres), c.expected) << c.query;
    }
    // SQL Server groups by the column expression rather than by a position, while still ordering
    // by position 1, and writes the limit as TOP (2).
    EXPECT_EQ(compiled(project, R"({"dimensions":["status"],"limit":2})", Dialect::SqlServer),
              "SELECT TOP (2)\n  [orders].[status] AS [status]\nFROM [orders]\nGROUP BY "
              "[orders].[status]\nORDER BY 1");
}

// generate_sql's rules still want a metric, and read no query without one.
TEST(CompileWithoutMetrics, BasicRulesRefuseAsBefore) {
    const Project project = shop();
    // With the options off, an empty metrics list is read but refused by planning as no_metrics.
    EXPECT_EQ(compiled(project, R"({"metrics":[],"dimensions":["status"]})", Dialect::DuckDb,
                       PlanOptions{}),
              R"({"code":"no_metrics"})");
    // A query without the metrics field fails earlier, in the reader, with a different message.
    EXPECT_EQ(compiled(project, R"({"dimensions":["status"]})", Dialect::DuckDb, PlanOptions{}),
              "bad query: missing field `metrics`");
}

// `min` and `max` definitions are metrics of their column's table, which may cross fan-out (a
// repeated row changes neither).
TEST(CompileWithoutMetrics, SmallestAndLargestValues) {
    const Project project = shop();
    struct Case {
        const char* query;
        const char* expected;
    };
    // min takes a bare column and max takes table.column; both are aggregated on orders. min of
    // sku moves FROM to items, the column's table, and joins orders many-to-one for status. A
    // definition used only in having is computed beside revenue in a subquery and tested in the
    // outer WHERE. A road, an unknown column, both keys at once, an extra member or a name already
    // taken by a model metric are all refused.
    const Case cases[] = {
        {R"({"metrics":["first_order","last_order"],"dimensions":["customers.region"],)"
         R"("define":{"first_order":{"min":"ordered_at"},"last_order":{"max":"orders.ordered_at"}}})",
         "SELECT\n  \"customers\".\"region\" AS \"region\",\n  MIN(\"orders\".\"ordered_at\") AS "
         "\"first_order\",\n  MAX(\"orders\".\"ordered_at\") AS \"last_order\"\nFROM "
         "\"orders\"\nLEFT JOIN \"customers\" ON \"orders\".\"customer_id\" = "
         "\"customers\".\"customer_id\"\nGROUP BY 1\nORDER BY 1"},
        {R"({"metrics":["first_sku"],"dimensions":["status"],"define":{"first_sku":{"min":"sku"}}})",
         "SELECT\n  \"orders\".\"status\" AS \"status\",\n  MIN(\"items\".\"sku\") AS "
         "\"first_sku\"\nFROM \"items\"\nLEFT JOIN \"orders\" ON \"items\".\"id\" = "
         "\"orders\".\"id\"\nGROUP BY 1\nORDER BY 1"},
        {R"({"metrics":["revenue"],"having":["last_order > '2024-01-01'"],)"
         R"("define":{"last_order":{"max":"ordered_at"}}})",
         "SELECT\n  \"orders\".\"revenue\" AS \"revenue\"\nFROM (\nSELECT\n  "
         "SUM(\"orders\".\"amount\") AS \"revenue\",\n  MAX(\"orders\".\"ordered_at\") AS "
         "\"last_order\"\nFROM \"orders\"\n) AS \"orders\"\nWHERE \"orders\".\"last_order\" > "
         "'2024-01-01'"},
        {R"({"metrics":["m"],"define":{"m":{"min":"orders->customers.region"}}})",
         R"({"code":"bad_expression","expr":"orders->customers.region","message":"definition )"
         R"(`m` takes )"
         R"(the smallest or largest value of a column, named `column` or `table.column`, not a )"
         R"(road"})"},
        {R"({"metrics":["m"],"define":{"m":{"max":"nope"}}})",
         R"({"code":"unknown_dimension","name":"nope","suggestions":[]})"},
        {R"({"metrics":["m"],"define":{"m":{"max":"status","min":"status"}}})",
         "bad query: invalid value: map, expected a definition with one of `min` and `max`, not "
         "both"},
        {R"({"metrics":["m"],"define":{"m":{"max":"status","fill_nulls_with":0}}})",
         "bad query: invalid value: map, expected a `min` or `max` definition with no other "
         "member"},
        {R"({"metrics":["revenue"],"define":{"revenue":{"max":"status"}}})",
         R"({"code":"definition_shadows_metric","name":"revenue","metric":"orders.revenue"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compiled(project, c.query, Dialect::Postgres), c.expected) << c.query;
    }
}

// Each engine aggregate is written in the dialect's own spelling of the same value, a metric
// filter kept out of the fraction; a dialect without one refuses it. generate_sql writes them
// as the model does.
TEST(CompileEngineAggregates, SpelledPerDialect) {
    const Project project = shop();
    struct Case {
        const char* metric;
        Dialect dialect;
        const char* expected;  // the metric's SELECT item, or the refusal
    };
    // Where the dialect has FILTER, the metric's condition stays a FILTER clause. Snowflake and
    // SQL Server instead wrap the ordered value in CASE WHEN, so excluded rows become NULL, which
    // the aggregate skips, and 0.5 or 0.9 is left untouched. median in Postgres becomes
    // PERCENTILE_CONT(0.5), and mode becomes MODE() WITHIN GROUP. spread rewrites only its
    // quantile_disc part and leaves MAX as written.
    const Case cases[] = {
        {"p50", Dialect::DuckDb,
         "quantile_cont(\"orders\".\"amount\", 0.5) FILTER (WHERE \"orders\".\"status\" = "
         "'paid')"},
        {"p50", Dialect::Postgres,
         "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"orders\".\"amount\") FILTER (WHERE "
         "\"orders\".\"status\" = 'paid')"},
        {"p50", Dialect::Databricks,
         "percentile_cont(0.5) WITHIN GROUP (ORDER BY `orders`.`amount`) FILTER (WHERE "
         "`orders`.`status` = 'paid')"},
        {"p50", Dialect::Snowflake,
         "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY CASE WHEN \"orders\".\"status\" = 'paid' "
         "THEN \"orders\".\"amount\" END)"},
        {"p50", Dialect::SqlServer,
         R"({"code":"aggregate_not_in_dialect","metric":"p50","aggregate":"quantile_cont",)"
         R"("dialect":"SQL Server"})"},
        {"p90", Dialect::Snowflake,
         "APPROX_PERCENTILE(CASE WHEN \"orders\".\"status\" = 'paid' THEN \"orders\".\"amount\" "
         "END, 0.9)"},
        {"p90", Dialect::SqlServer,
         "APPROX_PERCENTILE_CONT(0.9) WITHIN GROUP (ORDER BY CASE WHEN [orders].[status] = "
         "'paid' THEN [orders].[amount] END)"},
        {"p90", Dialect::Databricks,
         "approx_percentile(`orders`.`amount`, 0.9) FILTER (WHERE `orders`.`status` = 'paid')"},
        {"p90", Dialect::Postgres,
         R"({"code":"aggregate_not_in_dialect","metric":"p90","aggregate":"approx_quantile",)"
         R"("dialect":"PostgreSQL"})"},
        {"typical", Dialect::Postgres,
         "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY \"orders\".\"amount\")"},
        {"typical", Dialect::Snowflake, "median(\"orders\".\"amount\")"},
        {"usual_status", Dialect::Postgres, "MODE() WITHIN GROUP (ORDER BY \"orders\".\"status\")"},
        {"usual_status", Dialect::DuckDb, "mode(\"orders\".\"status\")"},
        {"customers_seen", Dialect::SqlServer, "approx_count_distinct([orders].[customer_id])"},
        {"customers_seen", Dialect::Postgres,
         R"({"code":"aggregate_not_in_dialect","metric":"customers_seen",)"
         R"("aggregate":"approx_count_distinct","dialect":"PostgreSQL"})"},
        {"p50_ordered", Dialect::DuckDb,
         "percentile_cont(0.5) WITHIN GROUP (ORDER BY \"orders\".\"amount\")"},
        {"p50_ordered", Dialect::SqlServer,
         R"({"code":"aggregate_not_in_dialect","metric":"p50_ordered",)"
         R"("aggregate":"percentile_cont","dialect":"SQL Server"})"},
        {"p50_top", Dialect::Postgres,
         "percentile_disc(0.5) WITHIN GROUP (ORDER BY \"orders\".\"amount\" DESC)"},
        {"p50_top", Dialect::Snowflake,
         "percentile_disc(0.5) WITHIN GROUP (ORDER BY \"orders\".\"amount\" DESC)"},
        {"spread", Dialect::Postgres,
         "MAX(\"orders\".\"amount\") - PERCENTILE_DISC(0.5) WITHIN GROUP (ORDER BY "
         "\"orders\".\"amount\")"},
    };
    for (const Case& c : cases) {
        // The query asks for one metric and nothing else, so a success is a SELECT with a single
        // item.
        const std::string query = std::string(R"({"metrics":[")") + c.metric + "\"]}";
        std::string sql = compiled(project, query, c.dialect);
        // The item starts after the first "\n  ", three characters counting the newline.
        const auto start = sql.find("\n  ");
        // The last " AS " begins the item's alias, so the slice ends just before it.
        const auto end = sql.rfind(" AS ");
        // A refusal does not start with SELECT, so it is left whole and compared as JSON.
        if (sql.starts_with("SELECT") && start != std::string::npos && end != std::string::npos) {
            sql = sql.substr(start + 3, end - start - 3);
        }
        // print_name is the name the refusals carry, such as "SQL Server" and "PostgreSQL".
        EXPECT_EQ(sql, c.expected) << c.metric << " in " << dialect_info(c.dialect).print_name;
    }
    // generate_sql's rules know 17 aggregates, and write the metric as they always have: its
    // filter applied to none of its calls.
    EXPECT_EQ(generate_sql_from_json(project, R"({"metrics":["p50"]})", Dialect::Postgres).value(),
              "SELECT\n  quantile_cont(\"orders\".\"amount\", 0.5) AS \"p50\"\nFROM \"orders\"");
}

// A quantile, median or mode counts each row: a join that repeats rows is refused for it, even
// beside an aggregate that repeated rows do not change.
TEST(CompileEngineAggregates, RefusedAcrossFanOut) {
    const Project project = shop();
    // spread pairs MAX, which repeated rows cannot change, with quantile_disc, and it is refused
    // like the rest.
    for (const char* metric : {"p50", "typical", "usual_status", "p90", "spread", "p50_ordered"}) {
        // items.sku as a dimension forces orders to be joined one-to-many to items.
        const std::string query =
            std::string(R"({"metrics":[")") + metric + R"("],"dimensions":["items.sku"]})";
        // Every metric gets the same refusal, naming the road from orders to items.
        EXPECT_EQ(compiled(project, query, Dialect::DuckDb),
                  R"({"code":"fan_out_join","from":"orders","to":"items"})")
            << metric;
    }
}

}  // namespace
}  // namespace tarvix::sql
