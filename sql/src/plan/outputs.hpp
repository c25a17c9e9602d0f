// The statement's output names and columns, and the sort keys resolved to them.
#pragma once

#include <expected>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// Sets plan.names, plan.columns and plan.order. Under the extended rules output names are unique
// (a dimension whose name another output column has is named `table_column`, a metric name two
// tables share `table_metric`, what still repeats numbered) and a sort field may name a dimension
// as `table.column` or as the query writes it, or a metric as `table.metric`. A sort field that
// names no output column is unknown_sort_field, one that names several ambiguous_sort_field.
std::expected<void, QueryError> name_outputs(const ProjectIndex& index, const Query& query,
                                             const PlanOptions& options, Plan& plan);

}  // namespace tarvix::sql
