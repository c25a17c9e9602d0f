// Planning a query: what it asks for, its parts, dimensions and joins, then each part's values
// and filters and the statement's output names and sort. The renderer takes the finished plan.
#pragma once

#include <expected>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// Finds the metrics and their base tables, checks the grain, resolves dimensions and finds join
// paths, returning the first failure in that order: the parts, not yet finished. `dialect`
// reads metric expressions where the rules need them.
std::expected<Plan, QueryError> plan_parts(const Project& project, const ProjectIndex& index,
                                           const Query& query, const PlanOptions& options,
                                           Dialect dialect);

// plan_parts, then each part finished in order (each metric's value, then the query's filters),
// then the output names and the sort: every refusal a query can meet is met here.
std::expected<Plan, QueryError> plan_query(const Project& project, const ProjectIndex& index,
                                           const Query& query, const PlanOptions& options,
                                           Dialect dialect);

// The parts of generate_sql's plan: the basic rules, its one part.
std::expected<QueryPlan, QueryError> resolve(const Project& project, const ProjectIndex& index,
                                             const Query& query);
std::expected<QueryPlan, QueryError> resolve(const Project& project, const Query& query);

}  // namespace tarvix::sql
