#pragma once

#include <string>

#include "model.hpp"
#include "project.hpp"

namespace tarvix {

// The whole project as one Markdown document for an agent's context. Never fails.
std::string context_markdown(const Project& project);

// Appends the section of one model (heading, source, columns, metrics, joins, views, notes).
void write_model(std::string& out, const Model& model);

}  // namespace tarvix
