#pragma once

#include <string>

#include "core/src/model/model.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"

namespace tarvix {

// The whole project as one Markdown document for an agent's context. Never fails.
std::string context_markdown(const Project& project);
// The same, reading the project through `index`, an index of `project`.
std::string context_markdown(const Project& project, const ProjectIndex& index);

// Appends the section of the model at `place` in `project.models` (heading, source, columns,
// metrics, joins, views, notes); `index` is an index of `project`.
void write_model(std::string& out, const Project& project, const ProjectIndex& index,
                 std::size_t place);

}  // namespace tarvix
