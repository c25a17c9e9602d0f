#include "plan/resolve.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "plan/join_path.hpp"
#include "plan/suggest.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;

std::vector<std::string> metric_suggestions(const Project& project, std::string_view name) {
    std::vector<std::string_view> names;
    for (const ModelEntry& entry : project.models) {
        for (const Metric& metric : entry.model.metrics) names.push_back(metric.name);
    }
    std::sort(names.begin(), names.end());
    return nearest(name, names);
}

// Column lookups for dimensions, built on first use.
class Columns {
public:
    explicit Columns(const Project& project) : project_(project) {}

    // The declared column of `model` named `name`, or nothing.
    std::optional<std::string_view> find(const Model& model, std::string_view name) {
        auto [entry, created] = by_model_.try_emplace(&model);
        if (created) {
            for (const Column& column : model.columns) entry->second.insert(column.name);
        }
        auto found = entry->second.find(name);
        if (found == entry->second.end()) return std::nullopt;
        return *found;
    }

    // Every model having a column named `name`, once each, in project order.
    const std::vector<const Model*>& models_with(std::string_view name) {
        if (!by_name_built_) {
            for (const ModelEntry& entry : project_.models) {
                for (const Column& column : entry.model.columns) {
                    auto& models = by_name_[column.name];
                    if (models.empty() || models.back() != &entry.model) models.push_back(&entry.model);
                }
            }
            by_name_built_ = true;
        }
        static const std::vector<const Model*> kNone;
        auto found = by_name_.find(name);
        return found == by_name_.end() ? kNone : found->second;
    }

private:
    const Project& project_;
    std::unordered_map<const Model*, std::unordered_set<std::string_view>> by_model_;
    std::unordered_map<std::string_view, std::vector<const Model*>> by_name_;
    bool by_name_built_ = false;
};

std::expected<ResolvedDimension, QueryError> resolve_dimension(const Project& project,
                                                               const ProjectIndex& index,
                                                               Columns& columns, const Model& base,
                                                               const std::string& requested) {
    const std::size_t dot = requested.find('.');
    if (dot != std::string::npos) {
        const std::string_view table = std::string_view(requested).substr(0, dot);
        const std::string_view column = std::string_view(requested).substr(dot + 1);
        const Model* model = index.find_model(table);
        if (model == nullptr) return Fail(QueryError{qe::UnknownDimension{requested, {}}});
        if (auto declared = columns.find(*model, column)) {
            return ResolvedDimension{model->table.name, *declared};
        }
        return Fail(QueryError{
            qe::UnknownDimension{requested, dimension_suggestions(project.models, column)}});
    }
    if (auto declared = columns.find(base, requested)) {
        return ResolvedDimension{base.table.name, *declared};
    }
    const auto& models = columns.models_with(requested);
    if (models.empty()) {
        return Fail(QueryError{
            qe::UnknownDimension{requested, dimension_suggestions(project.models, requested)}});
    }
    if (models.size() > 1) {
        std::vector<std::string> candidates;
        candidates.reserve(models.size());
        for (const Model* model : models) candidates.push_back(model->table.name + "." + requested);
        return Fail(QueryError{qe::AmbiguousDimension{requested, std::move(candidates)}});
    }
    return ResolvedDimension{models.front()->table.name, *columns.find(*models.front(), requested)};
}

// The time dimension for a query with a grain, after checking every metric allows it.
std::expected<std::string_view, QueryError> time_dimension(const QueryPlan& plan, TimeGrain grain) {
    for (const Metric* metric : plan.metrics) {
        const auto& valid = metric->valid_grains;
        if (!valid.empty() && std::find(valid.begin(), valid.end(), grain) == valid.end()) {
            return Fail(QueryError{qe::IncompatibleGrain{metric->name, grain, valid}});
        }
    }
    for (const Metric* metric : plan.metrics) {
        if (metric->time_dimension) return std::string_view(*metric->time_dimension);
    }
    for (const Column& column : plan.base->columns) {
        if (column.time_dimension) return std::string_view(column.name);
    }
    return Fail(QueryError{qe::NoTimeDimension{plan.base->table.name}});
}

// Appends the join steps reaching every dimension's table from the base table.
std::expected<void, QueryError> plan_joins(const ProjectIndex& index, QueryPlan& plan) {
    const std::string_view base = plan.base->table.name;
    std::unordered_set<std::string_view> joined{base};
    BfsTree safe(index, base, false);
    const auto edges = index.edges();
    for (const ResolvedDimension& dimension : plan.dimensions) {
        if (joined.contains(dimension.table)) continue;
        // Every table joined so far came with its whole path from the same search tree, so
        // only the tail after the last joined table adds steps.
        auto is_joined = [&](std::string_view table) { return joined.contains(table); };
        if (auto path = safe.path_after(dimension.table, is_joined)) {
            for (std::size_t i : *path) {
                const JoinEdge& edge = edges[i];
                joined.insert(edge.to);
                plan.joins.push_back({edge.from, edge.from_column, edge.to, edge.to_column,
                                      index.find_model(edge.to)});
            }
            continue;
        }
        auto any = bfs_path(index, base, dimension.table, true);
        if (!any) {
            return Fail(QueryError{qe::NoJoinPath{std::string(base), std::string(dimension.table)}});
        }
        // The safe-only search failed, so the path crosses at least one fan-out edge.
        auto fanning = std::find_if(any->begin(), any->end(),
                                    [&](std::size_t i) { return edges[i].fans_out; });
        const JoinEdge& edge = edges[fanning == any->end() ? any->front() : *fanning];
        return Fail(QueryError{qe::FanOutJoin{std::string(edge.from), std::string(edge.to)}});
    }
    return {};
}

}  // namespace

std::expected<QueryPlan, QueryError> resolve(const Project& project, const ProjectIndex& index,
                                             const Query& query) {
    if (query.metrics.empty()) return Fail(QueryError{qe::NoMetrics{}});

    QueryPlan plan;
    plan.metrics.reserve(query.metrics.size());
    for (const std::string& name : query.metrics) {
        const auto metric = index.find_metric(name);
        if (metric.metric == nullptr) {
            return Fail(QueryError{qe::UnknownMetric{name, metric_suggestions(project, name)}});
        }
        if (plan.base == nullptr) {
            plan.base = metric.model;
        } else if (metric.model->table.name != plan.base->table.name) {
            return Fail(QueryError{
                qe::MetricsSpanTables{{plan.base->table.name, metric.model->table.name}}});
        }
        plan.metrics.push_back(metric.metric);
    }

    if (query.grain) {
        auto column = time_dimension(plan, *query.grain);
        if (!column) return Fail(std::move(column.error()));
        plan.time_dimension = *column;
    }

    Columns columns(project);
    plan.dimensions.reserve(query.dimensions.size());
    for (const std::string& requested : query.dimensions) {
        auto dimension = resolve_dimension(project, index, columns, *plan.base, requested);
        if (!dimension) return Fail(std::move(dimension.error()));
        plan.dimensions.push_back(*dimension);
    }

    if (auto joins = plan_joins(index, plan); !joins) return Fail(std::move(joins.error()));
    return plan;
}

std::expected<QueryPlan, QueryError> resolve(const Project& project, const Query& query) {
    const ProjectIndex index(project);
    return resolve(project, index, query);
}

}  // namespace tarvix::sql
