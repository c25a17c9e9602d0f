#pragma once

#include <vector>

#include "issue.hpp"
#include "project.hpp"

namespace tarvix {

// Every rule violation of a loaded project, in check order; empty means valid.
std::vector<Issue> validate(const Project& project);

}  // namespace tarvix
