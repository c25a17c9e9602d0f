// Finishing one part: each metric's value (its expression qualified, its filters applied, the
// tables it reads joined) and the query's filters as the part's WHERE conditions.
#pragma once

#include <expected>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

struct PartContext {
    const Project& project;
    const ProjectIndex& index;
    const Query& query;
    Dialect dialect;
    const PlanOptions& options;
};

// Sets part.values, part.where and part.read_inside, adding to part.joins every table a metric
// or a filter reads without fan-out; the first refusal is returned (the metrics' in order, then
// the filters'). With `filter_roads`, says there how each filter reaches each table it reads.
std::expected<void, QueryError> fill_part(const PartContext& context, QueryPlan& part,
                                          std::vector<FilterRoad>* filter_roads);

// Adds each table the part reads to `tables` where it is not there yet: the base table, the
// joined tables, then those read only inside a semi-join.
void add_tables(std::vector<const Model*>& tables, const QueryPlan& part);

}  // namespace tarvix::sql
