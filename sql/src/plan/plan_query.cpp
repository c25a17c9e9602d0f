#include "sql/src/plan/plan_query.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/outputs.hpp"
#include "sql/src/plan/part_joins.hpp"
#include "sql/src/plan/part_values.hpp"
#include "sql/src/plan/period_grain.hpp"
#include "sql/src/plan/requests.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/plan/time_suffix.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;

// The refusals of what was requested as a whole: a period at a grain it cannot take, a metric
// whose declaration the check reports (extended rules), a grain some metric does not allow.
std::expected<void, QueryError> check_requests(const Project& project, const ProjectIndex& index,
                                               const Query& query, const PlanOptions& options,
                                               Dialect dialect, const Requests& requests) {
    for (const UsedPeriod& used : requests.periods) {
        if (auto checked = check_period_grain(*used.definition, query.grain); !checked) {
            return checked;
        }
    }
    if (options.is_extended()) {
        if (auto checked = check_metrics(project, index, requests.metrics, dialect); !checked) {
            return checked;
        }
    }
    if (query.grain) {
        std::vector<const Metric*> metrics;
        for (const FoundMetric& found : requests.metrics) metrics.push_back(found.metric);
        return check_grain(metrics, *query.grain);
    }
    return {};
}

// Whether the query buckets or ranges its rows by time.
bool timed(const Query& query, const PlanOptions& options) {
    return query.grain || (options.is_extended() && query.time_range);
}

// Refuses a grain finer than an hour on a time axis that holds dates only.
std::expected<void, QueryError> check_axis_grain(const Model& model, std::string_view axis,
                                                 std::optional<TimeGrain> grain) {
    if (!grain || !reads_time_of_day(*grain)) return {};
    for (const Column& column : model.columns) {
        if (column.name != axis || !holds_dates_only(column.type)) continue;
        return Fail(QueryError{qe::FinerThanDate{std::string(spelling(*grain)), model.table.name,
                                                 column.name, date_column_suffixes(false)}});
    }
    return {};
}

// Each requested metric's own time axis where parts are told apart by it (extended rules, a
// timed query); none otherwise.
std::expected<std::vector<std::optional<std::string_view>>, QueryError> metric_axes(
    const Query& query, const PlanOptions& options, const Requests& requests) {
    std::vector<std::optional<std::string_view>> axes(requests.metrics.size());
    if (!options.is_extended() || !timed(query, options)) return axes;
    for (std::size_t i = 0; i < requests.metrics.size(); ++i) {
        const Model& model = *requests.metrics[i].model;
        auto axis = metric_axis(model, *requests.metrics[i].metric);
        if (!axis) return Fail(std::move(axis.error()));
        if (auto checked = check_axis_grain(model, *axis, query.grain); !checked) {
            return Fail(std::move(checked.error()));
        }
        axes[i] = *axis;
    }
    return axes;
}

// Where each requested metric lands: its part and its position there.
struct Placement {
    std::vector<std::size_t> part;
    std::vector<std::size_t> position;
};

// One part per base table and time axis, in order of first metric. A combined statement's part
// selects each metric once; the statement repeats it where asked.
Placement form_parts(Plan& plan, const Requests& requests,
                     const std::vector<std::optional<std::string_view>>& axes) {
    const auto& requested = requests.metrics;
    Placement placed{std::vector<std::size_t>(requested.size()),
                     std::vector<std::size_t>(requested.size())};
    for (std::size_t i = 0; i < requested.size(); ++i) {
        const Model* model = requested[i].model;
        std::size_t part = 0;
        while (part < plan.parts.size() &&
               (plan.parts[part].base->table.name != model->table.name ||
                plan.parts[part].time_dimension != axes[i])) {
            ++part;
        }
        if (part == plan.parts.size()) {
            for (const QueryPlan& other : plan.parts) {
                if (other.base->table.name == model->table.name) plan.split_axes = true;
            }
            QueryPlan& added = plan.parts.emplace_back();
            added.base = model;
            added.time_dimension = axes[i];
        }
        placed.part[i] = part;
        placed.position[i] = plan.parts[part].metrics.size();
        plan.parts[part].metrics.push_back(requested[i].metric);
    }
    if (plan.combined()) {
        for (QueryPlan& part : plan.parts) part.metrics.clear();
        for (std::size_t i = 0; i < requested.size(); ++i) {
            auto& own = plan.parts[placed.part[i]].metrics;
            auto at = std::find(own.begin(), own.end(), requested[i].metric);
            placed.position[i] = static_cast<std::size_t>(at - own.begin());
            if (at == own.end()) own.push_back(requested[i].metric);
        }
    }
    return placed;
}

// The outputs, the metric names of `having` and definitions, and the periods, each pointed at
// the part that computes it.
void place_outputs(Plan& plan, const Requests& requests, const Placement& placed) {
    const auto& requested = requests.metrics;
    for (const RequestedOutput& output : requests.outputs) {
        if (output.derived) {
            plan.outputs.push_back({0, 0, output.index});
        } else {
            plan.outputs.push_back(
                {placed.part[output.index], placed.position[output.index], std::nullopt});
        }
    }
    const auto place_refs = [&](Plan::Having& target, const std::vector<Ref>& refs) {
        for (const Ref& ref : refs) {
            if (ref.period) {
                target.refs.push_back({ref.node, 0, nullptr, ref.index});
            } else {
                target.refs.push_back(
                    {ref.node, placed.part[ref.index], requested[ref.index].metric, std::nullopt});
            }
        }
    };
    for (std::size_t c = 0; c < plan.having.size(); ++c) {
        place_refs(plan.having[c], requests.having_refs[c]);
    }
    for (std::size_t d = 0; d < plan.derived.size(); ++d) {
        place_refs(plan.derived[d].value, requests.derived_refs[d]);
    }
    for (const UsedPeriod& used : requests.periods) {
        plan.periods.push_back(
            {used.definition, requested[used.metric].metric, placed.part[used.metric]});
    }
}

// Every part's dimensions joined to its base table, each along its road.
std::expected<void, QueryError> join_parts(const ProjectIndex& index, Plan& plan,
                                           const std::vector<ResolvedDimension>& dimensions,
                                           const PlanOptions& options, Dialect dialect) {
    for (QueryPlan& part : plan.parts) {
        part.dimensions = dimensions;
        part.fan_out_allowed =
            options.is_extended() &&
            std::all_of(part.metrics.begin(), part.metrics.end(), [&](const Metric* metric) {
                return ignores_duplicate_rows(without_roads(index, metric->expr), dialect,
                                              AggregateNames::Engine);
            });
        if (auto joins = join_dimensions(index, part, road_choice(options)); !joins) {
            return joins;
        }
    }
    return {};
}

// The one table a query without metrics reads its dimensions' combinations from: of the tables
// from which a unique road without fan-out reaches every dimension, the one among the
// dimensions' own tables, or else the only one. A table joined along a many-to-one road holds
// each of its rows once, so its rows' combinations are the answer; none or several such tables
// is unjoined_dimensions (where the first dimension's own table was refused for a road of its
// own, that refusal).
std::expected<const Model*, QueryError> dimensions_base(
    const Project& project, const ProjectIndex& index, const Query& query,
    const std::vector<ResolvedDimension>& dimensions) {
    std::vector<const Model*> reaching;
    std::optional<QueryError> own_refusal;
    for (const ModelEntry& entry : project.models) {
        // A table several models declare is read as the first of them, as joins read it.
        if (index.find_model(entry.model.table.name) != &entry.model) continue;
        QueryPlan part;
        part.base = &entry.model;
        part.dimensions = dimensions;
        auto joined = join_dimensions(index, part, RoadChoice{true, nullptr});
        if (joined) {
            reaching.push_back(&entry.model);
        } else if (!own_refusal && entry.model.table.name == dimensions.front().table) {
            own_refusal = std::move(joined.error());
        }
    }
    std::vector<const Model*> own;
    for (const Model* model : reaching) {
        if (std::any_of(dimensions.begin(), dimensions.end(),
                        [&](const ResolvedDimension& d) { return d.table == model->table.name; })) {
            own.push_back(model);
        }
    }
    const std::vector<const Model*>& chosen = own.empty() ? reaching : own;
    if (chosen.size() == 1) return chosen.front();
    if (chosen.empty() && own_refusal &&
        (own_refusal->get_if<qe::AmbiguousRoad>() != nullptr ||
         own_refusal->get_if<qe::UnknownRoad>() != nullptr)) {
        return Fail(std::move(*own_refusal));
    }
    std::vector<std::string> tables;
    for (const Model* model : chosen) tables.push_back(model->table.name);
    return Fail(QueryError{qe::UnjoinedDimensions{query.dimensions, std::move(tables)}});
}

// A query without metrics (extended rules): the distinct combinations of its dimensions, one
// part grouped by them with no aggregate. What is asked of metrics (a grain, a time range,
// `having`) has nothing to apply to.
std::expected<Plan, QueryError> plan_dimensions(const Project& project, const ProjectIndex& index,
                                                const Query& query, const PlanOptions& options) {
    if (query.dimensions.empty() || query.grain || query.time_range || !query.having.empty()) {
        return Fail(QueryError{qe::NoMetrics{}});
    }
    auto dimensions = resolve_dimensions(project, index, {}, query.dimensions, options);
    if (!dimensions) return Fail(std::move(dimensions.error()));
    auto base = dimensions_base(project, index, query, *dimensions);
    if (!base) return Fail(std::move(base.error()));
    Plan plan;
    QueryPlan& part = plan.parts.emplace_back();
    part.base = *base;
    part.dimensions = std::move(*dimensions);
    if (auto joined = join_dimensions(index, part, road_choice(options)); !joined) {
        return Fail(std::move(joined.error()));
    }
    return plan;
}

}  // namespace

std::expected<Plan, QueryError> plan_parts(const Project& project, const ProjectIndex& index,
                                           const Query& query, const PlanOptions& options,
                                           Dialect dialect) {
    if (query.metrics.empty()) {
        if (!options.is_extended()) return Fail(QueryError{qe::NoMetrics{}});
        return plan_dimensions(project, index, query, options);
    }
    auto requests = read_requests(project, index, query, options, dialect);
    if (!requests) return Fail(std::move(requests.error()));
    if (auto checked = check_requests(project, index, query, options, dialect, *requests);
        !checked) {
        return Fail(std::move(checked.error()));
    }
    auto axes = metric_axes(query, options, *requests);
    if (!axes) return Fail(std::move(axes.error()));

    Plan plan;
    plan.extremes = std::move(requests->extremes);
    plan.having = std::move(requests->having);
    plan.derived = std::move(requests->derived);
    const Placement placed = form_parts(plan, *requests, *axes);
    place_outputs(plan, *requests, placed);
    if (timed(query, options) && !options.is_extended()) {
        for (QueryPlan& part : plan.parts) {
            auto column = time_dimension(part);
            if (!column) return Fail(std::move(column.error()));
            part.time_dimension = *column;
        }
    }

    std::vector<const Model*> bases;
    for (const QueryPlan& part : plan.parts) bases.push_back(part.base);
    auto dimensions = resolve_dimensions(project, index, bases, query.dimensions, options);
    if (!dimensions) return Fail(std::move(dimensions.error()));
    if (auto checked = check_dimension_grains(requests->metrics, *dimensions); !checked) {
        return Fail(std::move(checked.error()));
    }
    if (auto joined = join_parts(index, plan, *dimensions, options, dialect); !joined) {
        return Fail(std::move(joined.error()));
    }
    return plan;
}

std::expected<Plan, QueryError> plan_query(const Project& project, const ProjectIndex& index,
                                           const Query& query, const PlanOptions& options,
                                           Dialect dialect) {
    auto plan = plan_parts(project, index, query, options, dialect);
    if (!plan) return plan;
    const PartContext context{project, index, query, dialect, options};
    for (std::size_t i = 0; i < plan->parts.size(); ++i) {
        auto filled = fill_part(context, plan->parts[i], i == 0 ? &plan->filter_roads : nullptr);
        if (!filled) return Fail(std::move(filled.error()));
        add_tables(plan->tables, plan->parts[i]);
    }
    if (auto named = name_outputs(index, query, options, *plan); !named) {
        return Fail(std::move(named.error()));
    }
    return plan;
}

std::expected<QueryPlan, QueryError> resolve(const Project& project, const ProjectIndex& index,
                                             const Query& query) {
    auto plan = plan_parts(project, index, query, PlanOptions{}, Dialect::DuckDb);
    if (!plan) return Fail(std::move(plan.error()));
    return std::move(plan->parts.front());
}

std::expected<QueryPlan, QueryError> resolve(const Project& project, const Query& query) {
    const ProjectIndex index(project);
    return resolve(project, index, query);
}

}  // namespace tarvix::sql
