// The project's definitions file read as query definitions, and joined to a query's own.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/load/definitions_file.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// The project's definitions as queries take them: each one is either read or broken, so that a
// broken one fails only the queries that name it.
struct ProjectDefinitions {
    std::vector<Definition> readable;  // in the order written
    // Those that do not read, whose expression does not parse (in the default dialect, as the
    // check parses it), or that read a broken one, each with its problem and place.
    std::vector<query_errors::InvalidDefinition> broken;
    // The file as a whole when it does not read (`name` left empty): any name a query cannot
    // find may be defined there.
    std::optional<query_errors::InvalidDefinition> unread;

    const query_errors::InvalidDefinition* find_broken(std::string_view name) const;
};

// Each definition of the file read by the query's definition reader, in the order written.
ProjectDefinitions read_project_definitions(const DefinitionsFile& file);

// The definitions of the project whose manifest lies in `root`, as above: none when the file is
// absent, `unread` when it does not read.
ProjectDefinitions load_project_definitions(const std::filesystem::path& root);

// The refusal of a query planned with the readable definitions: a name it cannot find that
// names a broken definition (any such name, when the file does not read) is refused as that
// definition; every other refusal stays as it is.
QueryError refusal_naming_definitions(QueryError error, const ProjectDefinitions& definitions);

// Adds the project's definitions to the query's `define` behind its own: a query definition of
// the same name stands in for the project's within that query. A project definition named as a
// model metric is left out, so the name keeps meaning the metric (the check reports it).
void add_project_definitions(Query& query, std::span<const Definition> definitions,
                             const ProjectIndex& index);

// The JSON Schema (draft-07) of the definitions file: each definition has the shape of an entry
// of a query's `define`, as the query's schema gives it, and a description.
nlohmann::json definitions_json_schema();

}  // namespace tarvix::sql
