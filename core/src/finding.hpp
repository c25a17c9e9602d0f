#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "issue.hpp"
#include "positions.hpp"
#include "project.hpp"

namespace tarvix {

enum class Severity : std::uint8_t { Error, Warning };

// One finding of a check: a rule's verdict on one place of one file.
struct Finding {
    std::string file;
    TextSpan span;
    std::string rule;
    Severity severity = Severity::Error;
    std::string message;
};

// "error" or "warning".
std::string_view severity_name(Severity severity);

// Text used instead of a file's contents, by path relative to the project root ("models/a.yml").
using Overrides = std::map<std::string, std::string, std::less<>>;

// By file (byte order), then line and column; findings at one place keep their order.
void sort_findings(std::vector<Finding>& findings);

// The issues of `project` as findings of `severity`, each at the place its rule names in the
// file's positions (`positions` beside `project.models`).
void place_issues(const std::vector<Issue>& issues, Severity severity, const Project& project,
                  const std::vector<PositionIndex>& positions, std::vector<Finding>& out);

// The rules that only a check applies and that need no expression parsing: metric names on
// several tables, synonyms that clash with other columns, time axes that are not times.
std::vector<Issue> structure_warnings(const Project& project);

}  // namespace tarvix
