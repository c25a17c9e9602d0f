// Resolving the dimensions a query names: a column of a metric's table or of exactly one table,
// `table.column`, a column's synonym, the column at the end of a written road, `column:grain`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// The query's dimensions resolved in order, the base tables' own columns first, refused as the
// rules say (synonyms, roads and `column:grain` under the extended rules only).
std::expected<std::vector<ResolvedDimension>, QueryError> resolve_dimensions(
    const Project& project, const ProjectIndex& index, const std::vector<const Model*>& bases,
    const std::vector<std::string>& names, const PlanOptions& options);

// One dimension named on its own, with no base table: `table.column`, a column name that
// exactly one table declares (with `synonyms`, or one column's declared synonym), or a written
// road (its last table's column; the road must lead on from some table), resolved and refused
// as a query's dimensions are.
std::expected<ResolvedDimension, QueryError> resolve_dimension(const Project& project,
                                                               const ProjectIndex& index,
                                                               const std::string& name,
                                                               bool synonyms);

// The column of `model` that is named `name`, or else whose synonyms hold `name`: nothing when
// none; every candidate column when several synonyms match.
std::vector<std::string_view> find_column(const Model& model, std::string_view name, bool synonyms);

// The model of the table `name`, or unknown_table with the nearest table names.
std::expected<const Model*, QueryError> find_table(const Project& project,
                                                   const ProjectIndex& index,
                                                   std::string_view name);

}  // namespace tarvix::sql
