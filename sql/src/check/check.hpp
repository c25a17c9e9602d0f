// The check: every finding about a project, for the command and the editor.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/src/check/data_check.hpp"
#include "core/src/load/loader.hpp"
#include "core/src/model/project.hpp"
#include "core/src/report/finding.hpp"

namespace tarvix::sql {

// Every finding about the project at `path`, sorted by file and place: each validate issue as an
// error and each lint warning as a warning, with its rule and place; a finding for each file
// that does not read while the others are still checked; and the rules that read metric
// expressions and filters. `overrides` stands in for files on disk. Fails only as
// `load_for_check` does. With `data`, the declared columns are also compared with what the
// engines say the tables hold. With `keep`, what was loaded is moved there instead of being freed,
// so that the caller can free it while it uses the findings.
std::expected<std::vector<Finding>, LoadError> check(std::string_view path,
                                                     const Overrides& overrides = {},
                                                     CheckLoad* keep = nullptr,
                                                     const ObservedData* data = nullptr);

// The findings of the rules that parse metric expressions and filters: unknown-column,
// bad-expression, not-aggregate, aggregate-in-filter and deprecated-reference, unsorted.
std::vector<Finding> expression_findings(const Project& project,
                                         const std::vector<PositionIndex>& positions);

}  // namespace tarvix::sql
