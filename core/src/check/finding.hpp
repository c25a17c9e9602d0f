#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/check/issue.hpp"
#include "core/src/emit/json_sink.hpp"
#include "core/src/model/project.hpp"
#include "core/src/yaml/positions.hpp"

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

// One rule of a check: its id, what it is about (one line, as SARIF's rule descriptions carry it)
// and whether it stands for a file that does not read, which a command shows whatever it selects.
struct RuleInfo {
    std::string_view id;
    std::string_view about;
    bool load = false;
};

// Every rule a check applies, in a stable order: files that do not read, validation, expressions,
// warnings, then the comparison with the data.
std::span<const RuleInfo> check_rules();

// "error" or "warning".
std::string_view severity_name(Severity severity);

// Text used instead of a file's contents, by path relative to the project root ("models/a.yml").
using Overrides = std::map<std::string, std::string, std::less<>>;

// The findings as a JSON array of {file, line, column, end_line, end_column, rule, severity,
// message} objects, handed to a sink piece by piece, or as a tree.
void write_json(JsonSink& out, const std::vector<Finding>& findings);
nlohmann::json findings_to_json(const std::vector<Finding>& findings);

// By file (byte order), then line and column; findings at one place keep their order.
void sort_findings(std::vector<Finding>& findings);

// The issues of `project` as findings of `severity`, each at the place its rule names in the
// file's positions (`positions` beside `project.models`).
void place_issues(std::vector<Issue>&& issues, Severity severity, const Project& project,
                  const std::vector<PositionIndex>& positions, std::vector<Finding>& out);

// The rules that only a check applies and that need no expression parsing: metric names on
// several tables, synonyms that clash with other columns, time axes that are not times.
std::vector<Issue> structure_warnings(const Project& project);

}  // namespace tarvix
