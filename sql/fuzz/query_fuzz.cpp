// Feeds arbitrary bytes as query JSON text through strict reading, the Query reader, planning
// and rendering in all five dialects, against a small project with joins that fan out, a model
// loaded twice, names close to each other, a relationship that leads nowhere, metrics on two
// time axes of one table and metrics reading a joined table (for `having`, `define` with derived
// and period definitions (offset, window, to_grain, cumulative) and `column:grain`).
// Rendering the same query twice must give the same bytes; compile_query's door (every planner
// extension on) is driven alongside. The same bytes are also a dimension and a LIKE pattern for
// compile_values, whose pattern must read back as one literal holding exactly those bytes, and a
// metric name for the dimensions a query may use, and a text in which written roads are read and
// followed from every table (orders reach customers by two relationships, customers themselves).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/compile/values.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/reachable.hpp"
#include "sql/src/plan/road.hpp"

namespace {

using namespace tarvix;
using namespace tarvix::sql;

Column column(const char* name, bool time_dimension = false, const char* type = "") {
    Column c;
    c.name = name;
    c.time_dimension = time_dimension;
    c.type = type;
    return c;
}

Metric metric(const char* name, const char* expr, std::vector<std::string> filters = {},
              std::vector<TimeGrain> valid = {}) {
    Metric m;
    m.name = name;
    m.expr = expr;
    m.filters = std::move(filters);
    m.valid_grains = std::move(valid);
    return m;
}

Relationship join(const char* to, Cardinality type, const char* on) {
    Relationship r;
    r.to = to;
    r.type = type;
    r.on = on;
    return r;
}

const Project& fuzz_project() {
    static const Project project = [] {
        Model orders;
        orders.table.name = "orders";
        orders.source = {SourceFormat::Parquet, "o'rders.parquet", {}, {}, {}};
        orders.columns = {column("id"),
                          column("customer_id"),
                          column("amount"),
                          column("status"),
                          column("created_at", true, "timestamp"),
                          column("shipped_at", false, "date"),
                          column("payer_id")};
        Metric shipped = metric("shipped", "COUNT(*)");
        shipped.time_dimension = "shipped_at";
        orders.metrics = {
            metric("revenue", "SUM(amount)"),
            metric("paid", "COUNT(*)", {"status = 'paid' OR status = 'x'", "amount > 0"},
                   {TimeGrain::Day, TimeGrain::Week}),
            metric("revenu", "AVG(amount)"),
            shipped,
            metric("eu_revenue", "SUM(CASE WHEN customers.region = 'EU' THEN amount END)",
                   {"customers.status <> 'x'"}),
            metric("wide", "SUM(items.sku)")};
        orders.relationships = {join("customers", Cardinality::ManyToOne, "customer_id"),
                                join("items", Cardinality::OneToMany, "id"),
                                join("nowhere", Cardinality::OneToOne, "id")};
        Relationship payer;
        payer.to = "customers";
        payer.type = Cardinality::ManyToOne;
        payer.columns = JoinColumns{"payer_id", "customer_id"};
        orders.relationships.push_back(payer);
        Model customers;
        customers.table.name = "customers";
        customers.source = {SourceFormat::Postgres, {}, {}, "analytics", "dim_customers"};
        customers.columns = {column("customer_id"), column("region"), column("status"),
                             column("referrer_id")};
        Relationship referrer;
        referrer.to = "customers";
        referrer.type = Cardinality::ManyToOne;
        referrer.columns = JoinColumns{"referrer_id", "customer_id"};
        customers.relationships = {referrer};
        customers.metrics = {metric("customer_count", "COUNT(DISTINCT customer_id)")};
        Model items;
        items.table.name = "items";
        items.columns = {column("id"), column("sku"), column("status")};
        Project p;
        p.models = {{"a.yml", orders}, {"b.yml", customers}, {"c.yml", items}, {"d.yml", items}};
        return p;
    }();
    return project;
}

// compile_values with `text` as the dimension and as the pattern of a known dimension.
void values(const Project& project, const ProjectIndex& index, std::string_view text, Dialect d) {
    (void)compile_values(project, index, {std::string(text), 10, std::nullopt}, d);
    auto compiled = compile_values(project, index, {"customers.region", 10, std::string(text)}, d);
    if (!compiled) {
        if (text.find('\0') == std::string_view::npos) {
            std::fprintf(stderr, "a pattern without NUL was refused\n");
            std::abort();
        }
        return;
    }
    const std::string& sql = compiled->sql;
    const std::size_t where = sql.find("\nWHERE ") + 7;
    const std::string condition = sql.substr(where, sql.rfind("\nGROUP BY ") - where);
    auto parsed = parse_expression(condition, d);
    if (!parsed || (*parsed)->kind != Kind::Like || (*parsed)->kids.size() != 2 ||
        (*parsed)->kids[1]->text != text) {
        std::fprintf(stderr, "the pattern does not read back in %s\n",
                     std::string(dialect_info(d).print_name).c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Project& project = fuzz_project();
    static const ProjectIndex index(project);
    (void)reachable_dimensions(project, index, {std::string(text)}, Dialect::DuckDb);
    for (const RoadReference& ref : find_road_references(index, text)) {
        if (ref.begin >= ref.end || ref.end > text.size()) {
            std::fprintf(stderr, "a road reference lies outside its text\n");
            std::abort();
        }
        for (const char* base : {"orders", "customers", "items"}) {
            auto road = find_road(index, base, ref.road, text, true);
            if (road) (void)road_text(index, *road);
        }
    }
    if (auto road = parse_road(text)) {
        auto again = parse_road(written_text(*road));
        if (!again || !(*again == *road)) {
            std::fprintf(stderr, "a road does not read back as written\n");
            std::abort();
        }
    }
    for (Dialect d : kAllDialects) {
        values(project, index, text, d);
        auto first = generate_sql_from_json(project, text, d);
        auto second = generate_sql_from_json(project, text, d);
        if (first.has_value() != second.has_value() || (first && *first != *second)) {
            std::fprintf(stderr, "two runs differ in %s\n",
                         std::string(dialect_info(d).print_name).c_str());
            std::abort();
        }
        if (!first) {
            if (const auto* error = std::get_if<QueryError>(&first.error())) {
                (void)error->to_json();
                (void)error->message();
            }
        }
        // The second door: the same planner with every extension on.
        auto compiled = compile_from_json(project, text, d, PlanOptions::extended());
        auto again = compile_from_json(project, text, d, PlanOptions::extended());
        if (compiled.has_value() != again.has_value() ||
            (compiled && compiled->sql != again->sql)) {
            std::fprintf(stderr, "two compiles differ in %s\n",
                         std::string(dialect_info(d).print_name).c_str());
            std::abort();
        }
        if (!compiled) {
            if (const auto* error = std::get_if<QueryError>(&compiled.error())) {
                (void)error->to_json();
                (void)error->message();
            }
        }
    }
    return 0;
}
