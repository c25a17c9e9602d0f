// The project's definitions file read as query definitions, and joined to a query's own.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "core/src/load/definitions_file.hpp"
#include "core/src/load/loader.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/plan/query.hpp"

namespace tarvix::sql {

// Each definition of the file read by the query's definition reader, in the order written. The
// first that does not read is a load error naming the file, the definition and its place.
std::expected<std::vector<Definition>, LoadError> read_project_definitions(
    const DefinitionsFile& file, const std::filesystem::path& root);

// Adds the project's definitions to the query's `define` behind its own: a query definition of
// the same name stands in for the project's within that query. A project definition named as a
// model metric is left out, so the name keeps meaning the metric (the check reports it).
void add_project_definitions(Query& query, std::span<const Definition> definitions,
                             const ProjectIndex& index);

// The JSON Schema (draft-07) of the definitions file: each definition has the shape of an entry
// of a query's `define`, as the query's schema gives it, and a description.
nlohmann::json definitions_json_schema();

}  // namespace tarvix::sql
