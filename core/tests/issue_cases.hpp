// Case tables for the project checks: a project each and the issue lines it must give.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/report/issue.hpp"

namespace tarvix {

using Lines = std::vector<std::string>;

// What a check's issues print as, in order.
inline Lines displayed(const std::vector<Issue>& issues) {
    Lines lines;
    for (const Issue& issue : issues) lines.push_back(issue.display());
    return lines;
}

struct IssueCase {
    std::string name;
    Project project;
    Lines expected;
};

// Runs `check` (a Project to its issues) on each case, naming the case that fails.
template <class Check>
void run_cases(const std::vector<IssueCase>& cases, Check&& check) {
    for (const IssueCase& c : cases) {
        EXPECT_EQ(displayed(check(c.project)), c.expected) << c.name;
    }
}

}  // namespace tarvix
