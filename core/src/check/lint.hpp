// Lint: warnings about missing business context.
#pragma once

#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/report/issue.hpp"

namespace tarvix {

// Warnings about missing business context; never blocks anything.
std::vector<Issue> lint(const Project& project);

}  // namespace tarvix
