// Findings of a check: their severities, order, places and JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/report/issue.hpp"
#include "core/src/report/json_sink.hpp"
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

// "error" or "warning".
std::string_view severity_name(Severity severity);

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

}  // namespace tarvix
