// The warnings of a check about a project's structure alone.
#pragma once

#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/report/issue.hpp"

namespace tarvix {

// The rules that only a check applies and that need no expression parsing: metric names on
// several tables, synonyms that clash with other columns, time axes that are not times.
std::vector<Issue> structure_warnings(const Project& project);

}  // namespace tarvix
