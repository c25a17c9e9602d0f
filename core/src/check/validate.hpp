// Validation: the rules a project must meet to be used.
#pragma once

#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/report/issue.hpp"

namespace tarvix {

// Every rule violation of a loaded project, in check order; empty means valid.
std::vector<Issue> validate(const Project& project);
// The same, reading the project through `index`, an index of `project`.
std::vector<Issue> validate(const Project& project, const ProjectIndex& index);

}  // namespace tarvix
