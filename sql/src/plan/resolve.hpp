#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/model.hpp"
#include "core/src/project.hpp"
#include "core/src/project_index.hpp"
#include "plan/query.hpp"
#include "query_error.hpp"

namespace tarvix::sql {

struct ResolvedDimension {
    std::string_view table;
    std::string_view column;  // as declared
    friend bool operator==(const ResolvedDimension&, const ResolvedDimension&) = default;
};

// One LEFT JOIN of `to` on from.from_column = to.to_column. `target` is the model that the
// relationship graph resolved `to` to (the first model with that table name).
struct JoinStep {
    std::string_view from;
    std::string_view from_column;
    std::string_view to;
    std::string_view to_column;
    const Model* target = nullptr;
};

// What rendering needs; every view points into the Project, which outlives the plan.
struct QueryPlan {
    std::vector<const Metric*> metrics;          // query order, duplicates kept
    std::vector<ResolvedDimension> dimensions;   // query order, duplicates kept
    std::vector<JoinStep> joins;                 // in emission order, one per new table
    const Model* base = nullptr;                 // the model declaring the metrics
    std::optional<std::string_view> time_dimension;  // present exactly when a grain was asked
};

// Finds the metrics and their base table, checks the grain, resolves dimensions and finds
// non-fanning join paths, returning the first failure in that order.
std::expected<QueryPlan, QueryError> resolve(const Project& project, const ProjectIndex& index,
                                             const Query& query);
std::expected<QueryPlan, QueryError> resolve(const Project& project, const Query& query);

}  // namespace tarvix::sql
