/*
 * Finishes one part once its joins are chosen. fill_part turns each metric into an expression
 * qualified for the part, with its filters applied and, under the extended rules, the tables it
 * reads joined. It then plans every query filter and prints them together as the part's WHERE
 * terms. add_tables gathers the models a part reads, without repeats, in order of first mention.
 */
#include "sql/src/plan/part_values.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "sql/src/plan/engine_aggregates.hpp"
#include "sql/src/plan/filters.hpp"
#include "sql/src/plan/qualify.hpp"
#include "sql/src/plan/semi_joins.hpp"

namespace tarvix::sql {
namespace {

using Fail = std::unexpected<QueryError>;

// A metric's expression qualified for its part, its filters applied; under the extended rules
// the tables it reads (along a written road or by `table.column`) joined to the part.
std::expected<Expr, QueryError> metric_value(const PartContext& context, QueryPlan& part,
                                             const Metric& metric) {
    const Dialect dialect = context.dialect;
    const bool extended = context.options.is_extended();
    // The same RoadAliases goes to every road rewrite below and to join_metric_references.
    RoadAliases aliases;
    std::string text = metric.expr;
    std::vector<std::string> filters = metric.filters;
    std::optional<QueryError> failure;
    // Roads are rewritten only under the extended rules; after the first failure later texts are
    // left as they are, and that failure is returned before qualification.
    const auto join_roads = [&](std::string& read) {
        if (!extended || failure) return;
        auto rewritten = join_metric_roads(context.index, part, read, dialect, aliases);
        if (!rewritten) failure = std::move(rewritten.error());
        if (rewritten) read = std::move(*rewritten);
    };
    join_roads(text);
    for (std::string& filter : filters) join_roads(filter);
    if (failure) return Fail(std::move(*failure));
    // Qualification runs on the rewritten text, against the part's base model.
    auto expr = qualify_expr(text, *part.base, dialect);
    if (!expr) return Fail(std::move(expr.error()));
    if (extended) {
        if (auto spelled = spell_engine_aggregates(**expr, metric.name, dialect); !spelled) {
            return Fail(std::move(spelled.error()));
        }
    }
    const AggregateNames names = extended ? AggregateNames::Engine : AggregateNames::Standard;
    if (auto filtered = apply_metric_filters(**expr, filters, *part.base, dialect, names);
        !filtered) {
        return Fail(std::move(filtered.error()));
    }
    if (extended) {
        // References are joined on the expression with its filters already applied.
        auto joined = join_metric_references(context.project, context.index, part, **expr, dialect,
                                             aliases, true);
        if (!joined) return Fail(std::move(joined.error()));
    }
    return expr;
}

void add_table(std::vector<const Model*>& tables, const Model* model) {
    // A linear search keeps the first-mention order; a null model is skipped.
    if (model != nullptr && std::find(tables.begin(), tables.end(), model) == tables.end()) {
        tables.push_back(model);
    }
}

}  // namespace

std::expected<void, QueryError> fill_part(const PartContext& context, QueryPlan& part,
                                          std::vector<FilterRoad>* filter_roads) {
    // Cleared so that values ends with one entry per metric, index for index with part.metrics.
    part.values.clear();
    for (const Metric* metric : part.metrics) {
        auto value = metric_value(context, part, *metric);
        if (!value) return Fail(std::move(value.error()));
        part.values.push_back(std::move(*value));
    }
    const bool extended = context.options.is_extended();
    // Every check is on only under the extended rules; ambiguous roads are refused or noted as the
    // options say.
    const FilterOptions checks{extended, extended, extended, road_choice(context.options),
                               context.options.files_under};
    std::vector<PlannedFilter> filters;
    for (const std::string& text : context.query.filters) {
        auto filter =
            plan_filter(context.project, context.index, part, text, context.dialect, checks);
        if (!filter) return Fail(std::move(filter.error()));
        if (filter_roads != nullptr) {
            // Each road is moved out of the planned filter and tagged with the filter's text; the
            // filter itself is kept for printing.
            for (PlannedFilter::Road& road : filter->roads) {
                filter_roads->push_back({text, std::move(road.table), std::move(road.road),
                                         std::move(road.alias), road.exists});
            }
        }
        // The same model may come from several filters here; add_tables drops the repeats.
        part.read_inside.insert(part.read_inside.end(), filter->read_inside.begin(),
                                filter->read_inside.end());
        filters.push_back(std::move(*filter));
    }
    // All filters are printed together, so part.where is set only after every filter has planned.
    auto terms = print_filters(filters, context.dialect, context.options.files_under);
    if (!terms) return Fail(std::move(terms.error()));
    part.where = std::move(*terms);
    return {};
}

void add_tables(std::vector<const Model*>& tables, const QueryPlan& part) {
    add_table(tables, part.base);
    for (const JoinStep& step : part.joins) add_table(tables, step.target);
    for (const Model* model : part.read_inside) add_table(tables, model);
}

}  // namespace tarvix::sql
