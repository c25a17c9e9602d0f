#pragma once

#include <vector>

#include "core/src/check/issue.hpp"
#include "core/src/model/project.hpp"

namespace tarvix {

// Warnings about missing business context; never blocks anything.
std::vector<Issue> lint(const Project& project);

}  // namespace tarvix
