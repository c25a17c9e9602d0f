// What the check finds wrong in the project's definitions file, each at its place there.
#pragma once

#include <vector>

#include "core/src/load/definitions_file.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/report/finding.hpp"
#include "sql/src/dialect.hpp"

namespace tarvix::sql {

// The findings of the definitions, unsorted: a definition that does not read or whose
// expression does not parse or calls an aggregate (invalid-definition), a name that is no
// metric or definition (unknown-metric-reference, with suggestions), definitions that name each
// other in a circle (definition-cycle), a definition named as a model metric
// (definition-shadows-metric), and one without a description (definition-missing-description,
// a warning).
std::vector<Finding> definition_findings(const Project& project, const ProjectIndex& index,
                                         const DefinitionsFile& file, Dialect dialect);

}  // namespace tarvix::sql
