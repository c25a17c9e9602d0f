// The columns a query with given metrics can group by, and the roads to each.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// One column a query with given metrics can use as a dimension.
struct ReachableColumn {
    const Model* model = nullptr;
    const Column* column = nullptr;
    // The road `table.column` takes from the first base table, in the written form (empty for
    // the base table's own columns); every road listed to the table, that one first (for the
    // base table reached again, as by a parent relationship, the empty road first); whether
    // several shortest roads reach the table, so that a query must name one.
    std::string road = {};
    std::vector<std::string> roads = {};
    bool ambiguous = false;
};

// The columns a compile_query query with these metrics can group by: every column of every
// table the planner's join search reaches from each metric's base table (across fan-out where
// that base table's metrics ignore duplicated rows), kept only when every base table reaches
// it. Ordered by the first base table's discovery order, then declared order. The metrics are
// found and refused as compile_query finds them. The roads are those of up to kListedHops hops
// that enter no table twice, at most kListedRoads of them.
inline constexpr std::size_t kListedHops = 4;
inline constexpr std::size_t kListedRoads = 64;
std::expected<std::vector<ReachableColumn>, QueryError> reachable_dimensions(
    const Project& project, const ProjectIndex& index, const std::vector<std::string>& metrics,
    Dialect dialect);

// The tables whose columns reachable_dimensions lists, in its order, without the roads to them
// (finding those, and whether several reach a table, is what makes that answer slow on a large
// project): what a catalog needs to list a metric's dimensions from each table's columns.
std::expected<std::vector<const Model*>, QueryError> reachable_tables(
    const Project& project, const ProjectIndex& index, const std::vector<std::string>& metrics,
    Dialect dialect);

}  // namespace tarvix::sql
