/*
 * Resolves the metrics a query names and decides whether the query may use them. find_metric looks
 * a name up through the ProjectIndex, handling `table.metric` names and names declared on several
 * tables, and falls back to nearest-name suggestions. The grain checks refuse a grain that a
 * metric's valid_grains excludes, and time_dimension and metric_axis choose the column a query
 * buckets by. check_metrics reruns the declaration check from metric_faults on each requested
 * metric, while metric_grains and ignores_duplicate_rows derive properties from a declaration or
 * an expression. The functions keep no state between calls and read only the project, index or
 * plan they are passed.
 */
#include "sql/src/plan/metrics.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/src/base/text.hpp"
#include "sql/src/expr/aggregates.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/metric_faults.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/plan/suggest.hpp"
#include "sql/src/plan/time_suffix.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;

// The metric names nearest `name`: the model metrics' and the query's definitions'.
std::vector<std::string> metric_suggestions(const Project& project, std::string_view name,
                                            std::span<const Definition> definitions) {
    std::vector<std::string_view> names;
    for (const ModelEntry& entry : project.models) {
        for (const Metric& metric : entry.model.metrics) names.push_back(metric.name);
    }
    // The query's own definitions compete with model metrics for the nearest match, so a misspelt
    // definition name is suggested too.
    for (const Definition& defined : definitions) names.push_back(defined.name);
    std::sort(names.begin(), names.end());
    return nearest(name, names);
}

}  // namespace

std::optional<std::string> metric_name(const Node& node) {
    // A bare identifier reads as its only part; a three-part name such as `a.b.c` falls through to
    // nullopt.
    if (node.kind == Kind::Identifier) return node.idents[0].value;
    if (node.kind == Kind::CompoundIdentifier && node.idents.size() == 2) {
        return node.idents[0].value + "." + node.idents[1].value;
    }
    return std::nullopt;
}

std::expected<void, QueryError> check_grain(const std::vector<const Metric*>& metrics,
                                            TimeGrain grain) {
    for (const Metric* metric : metrics) {
        const auto& valid = metric->valid_grains;
        // An empty valid_grains list allows every grain. Only the first refusing metric is
        // reported, and later ones are not checked.
        if (!valid.empty() && std::find(valid.begin(), valid.end(), grain) == valid.end()) {
            return Fail(QueryError{qe::IncompatibleGrain{metric->name, grain, valid}});
        }
    }
    return {};
}

std::expected<void, QueryError> check_dimension_grains(
    const std::vector<ProjectIndex::FoundMetric>& metrics,
    const std::vector<ResolvedDimension>& dimensions) {
    for (const ResolvedDimension& dimension : dimensions) {
        // Dimensions that are neither bucketed nor read as a date part are skipped, as are those
        // marked written. A part dimension is checked at the grain its part implies.
        if ((!dimension.grain && !dimension.part) || dimension.written) continue;
        const TimeGrain grain = dimension.grain ? *dimension.grain : part_grain(*dimension.part);
        for (const ProjectIndex::FoundMetric& found : metrics) {
            // A grain dimension constrains only metrics of its own table; a metric on another
            // table is not asked for at that grain.
            if (found.model->table.name != dimension.table) continue;
            if (auto checked = check_grain({found.metric}, grain); !checked) {
                return checked;
            }
        }
    }
    return {};
}

std::expected<std::string_view, QueryError> time_dimension(const QueryPlan& plan) {
    for (const Metric* metric : plan.metrics) {
        // Metric axes win over columns in plan order. With metrics a (no axis) and b (axis
        // `shipped_at`), the result is `shipped_at` even when some column is a time dimension.
        if (metric->time_dimension) return std::string_view(*metric->time_dimension);
    }
    for (const Column& column : plan.base->columns) {
        if (column.time_dimension) return std::string_view(column.name);
    }
    return Fail(QueryError{qe::NoTimeDimension{plan.base->table.name}});
}

std::expected<std::string_view, QueryError> metric_axis(const Model& base, const Metric& metric) {
    if (metric.time_dimension) return std::string_view(*metric.time_dimension);
    for (const Column& column : base.columns) {
        if (column.time_dimension) return std::string_view(column.name);
    }
    return Fail(QueryError{qe::NoTimeDimension{base.table.name}});
}

std::expected<FoundMetric, QueryError> find_metric(const Project& project,
                                                   const ProjectIndex& index,
                                                   const std::string& name, bool qualified,
                                                   std::span<const Definition> definitions) {
    const FoundMetric found = index.find_metric(name);
    if (found.metric != nullptr) {
        // Unqualified lookups return the index's match as is, even when several tables declare the
        // name.
        if (!qualified) return found;
        // A bare name declared on several tables names none of them.
        std::vector<std::string> candidates;
        // Candidates are deduplicated by their `table.name` text, so one table reached twice does
        // not make the name ambiguous.
        for (const Model* model : index.models_declaring(name)) {
            std::string candidate = model->table.name + "." + name;
            if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
                candidates.push_back(std::move(candidate));
            }
        }
        if (candidates.size() > 1) {
            return Fail(QueryError{qe::AmbiguousMetric{name, std::move(candidates)}});
        }
        // Exactly one distinct table declares the name, so the index's match stands.
        return found;
    }
    const std::size_t dot = name.find('.');
    // The name is split at its first dot. `orders.revenue` reads table `orders` and metric
    // `revenue`, and `a.b.c` reads table `a` and metric `b.c`.
    if (qualified && dot != std::string::npos) {
        const Model* model = index.find_model(std::string_view(name).substr(0, dot));
        const std::string_view metric_name = std::string_view(name).substr(dot + 1);
        if (model != nullptr) {
            for (const Metric& metric : model->metrics) {
                if (metric.name == metric_name) return FoundMetric{model, &metric};
            }
            // Suggestions are limited to the named table's metrics and prefixed with its name, for
            // example `orders.revenu` suggests `orders.revenue`.
            std::vector<std::string_view> names;
            for (const Metric& metric : model->metrics) names.push_back(metric.name);
            std::sort(names.begin(), names.end());
            std::vector<std::string> suggestions;
            for (const std::string& suggestion : nearest(metric_name, names)) {
                suggestions.push_back(model->table.name + "." + suggestion);
            }
            return Fail(QueryError{qe::UnknownMetric{name, std::move(suggestions)}});
        }
    }
    // Reached when the table is unknown, the name has no dot, or lookup is unqualified.
    // Suggestions then span the whole project and the definitions.
    return Fail(
        QueryError{qe::UnknownMetric{name, metric_suggestions(project, name, definitions)}});
}

bool reads_column(const ProjectIndex& index, std::string_view expr, const Model& model,
                  std::string_view column, Dialect dialect) {
    // Roads are removed before parsing, and an expression that does not parse counts as reading
    // nothing.
    auto parsed = parse_expression(without_roads(index, expr), dialect);
    if (!parsed) return false;
    bool found = false;
    // The first callback keeps the walk out of Select nodes and stops it once a match is found.
    walk(
        **parsed, [&](Node& n) { return !found && n.kind != Kind::Select; },
        [&](Node& n) {
            if (n.kind == Kind::Identifier) found = found || n.idents[0].value == column;
            if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2) {
                // A qualified reference matches only the model's table name, not any other
                // qualifier.
                found =
                    found || (n.idents[0].value == model.table.name && n.idents[1].value == column);
            }
        });
    return found;
}

std::expected<void, QueryError> check_metrics(const Project& project, const ProjectIndex& index,
                                              const std::vector<FoundMetric>& metrics,
                                              Dialect dialect) {
    std::unordered_set<const Metric*> seen;
    for (const FoundMetric& found : metrics) {
        // A metric requested twice is checked once.
        if (!seen.insert(found.metric).second) continue;
        const auto place = index.find_place(found.model->table.name);
        // The model at the index's place for this table name must be the very object the metric
        // was found in; otherwise the metric is skipped.
        if (!place || &project.models[*place].model != found.model) continue;
        const ModelEntry& entry = project.models[*place];
        // A query's `min` and `max` definitions are metrics no model file declares.
        if (std::none_of(entry.model.metrics.begin(), entry.model.metrics.end(),
                         [&](const Metric& declared) { return &declared == found.metric; })) {
            continue;
        }
        auto fault = first_metric_error(project, index, entry, *found.metric, dialect);
        if (!fault) continue;
        // When the model file cannot be read again, the error reports line and column 0.
        const TextSpan span = fault->place.value_or(TextSpan{0, 0, 0, 0});
        return Fail(QueryError{qe::InvalidMetric{
            found.metric->name, found.model->table.name, std::string(fault->fault.rule),
            std::move(fault->fault.message), entry.file(), span.line, span.column}});
    }
    return {};
}

std::vector<TimeGrain> metric_grains(const Model& model, const Metric& metric) {
    // A metric counts as timed if it names its own axis or if any column of its model is a time
    // dimension.
    const bool timed = metric.time_dimension ||
                       std::any_of(model.columns.begin(), model.columns.end(),
                                   [](const Column& column) { return column.time_dimension; });
    if (!timed) return {};
    // Declared grains are returned unfiltered, even on a date-only axis.
    if (!metric.valid_grains.empty()) return metric.valid_grains;
    // A time axis holding dates only has no minutes or seconds to bucket.
    const auto axis = metric_axis(model, metric);
    bool dates_only = false;
    for (const Column& column : model.columns) {
        // If no axis resolves, dates_only stays false and every grain is offered.
        if (axis && column.name == *axis) dates_only = holds_dates_only(column.type);
    }
    std::vector<TimeGrain> all;
    // Enumerators are taken as 0 through kTimeGrainNames.size()−1. On a date-only axis, grains
    // that reads_time_of_day marks are left out.
    for (std::size_t i = 0; i < kTimeGrainNames.size(); ++i) {
        const auto grain = static_cast<TimeGrain>(i);
        if (!(dates_only && reads_time_of_day(grain))) all.push_back(grain);
    }
    return all;
}

bool ignores_duplicate_rows(std::string_view expr, Dialect dialect, AggregateNames names) {
    auto parsed = parse_expression(expr, dialect);
    if (!parsed) return false;
    bool any = false;
    bool all = true;
    walk(
        **parsed, [](Node& n) { return !(n.kind == Kind::Select); },
        [&](Node& n) {
            // Only aggregate calls vote; other nodes leave any and all unchanged.
            if (!is_aggregate_call(n, names)) return;
            any = true;
            // The last identifier is lower-cased, so `COUNT` and a qualified call name match too.
            const std::string name = ascii_lower(n.idents.back().value);
            const bool distinct_count = name == "count" && n.has(flag::Distinct);
            if (!distinct_count && name != "min" && name != "max") all = false;
        });
    // `MAX(x) - MIN(x)` yields true. `SUM(x) + MAX(y)` and `COUNT(x)` yield false, and so does an
    // expression with no aggregate, because any stays false.
    return any && all;
}

}  // namespace tarvix::sql
