// Relationships that make a second road to one table, told with how a query names each road.
#pragma once

#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/report/issue.hpp"

namespace tarvix::sql {

// `self-relationship` at each relationship of a table to itself and `several-roads` at each of
// two or more relationships from one table to the same table, each saying how a query reads
// along it and what a bare `table.column` does.
std::vector<Issue> road_warnings(const Project& project, const ProjectIndex& index);

}  // namespace tarvix::sql
