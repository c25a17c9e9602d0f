#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/plan/resolve.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// A query filter ready to print: a condition on the rows of the aggregate, or, for a table
// reached only across a fan-out, a condition that at least one row along `exists` meets.
struct PlannedFilter {
    Expr condition;
    std::vector<JoinStep> exists;  // the path from the base table; empty: a plain condition
};

// Qualifies the filter `text` for `part`'s base table. With `checked`, every column it names is
// resolved (a bare name on the base table, `table.column` on that table, by synonym where
// `synonyms`), a name that is no column is unknown_column, and each other table it names is
// joined to `part` when reachable without fan-out (added to part.joins) or reached through
// EXISTS otherwise.
std::expected<PlannedFilter, QueryError> plan_filter(const Project& project,
                                                     const ProjectIndex& index, QueryPlan& part,
                                                     std::string_view text, Dialect dialect,
                                                     bool checked, bool synonyms);

// Checks every `table.column` reference of a metric's qualified expression (its filters applied)
// and joins each table named to `part` when reachable without fan-out (across it where the
// part's metrics ignore duplicated rows); a table across a fan-out is fan_out_join, one with no
// road no_join_path, an unknown column unknown_column.
std::expected<void, QueryError> join_metric_references(const Project& project,
                                                       const ProjectIndex& index, QueryPlan& part,
                                                       Node& expr, Dialect dialect);

// The filter as SQL text; `render_relation` names each table of an EXISTS path.
std::string print_filter(const PlannedFilter& filter, Dialect dialect);

// True when the printed filter is an OR at its top, which needs parentheses beside others.
bool is_disjunction(const PlannedFilter& filter);

}  // namespace tarvix::sql
