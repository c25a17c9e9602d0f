// A table as FROM and LEFT JOIN read it.
#pragma once

#include <string>
#include <string_view>

#include "core/src/model/model.hpp"
#include "sql/src/dialect.hpp"

namespace tarvix::sql {

// The table expression of `model` in FROM and LEFT JOIN: a table function over a file location
// where the dialect reads files that way, otherwise the (schema-qualified) relation, aliased to
// the table name when the relation is named differently; with `alias`, aliased to that. A
// relative location on this machine is read under the directory `files_under` where one is given
// (a statement run on local files names them from the project's directory, whatever the
// process's working directory is), and as declared otherwise.
std::string render_relation(const Model& model, Dialect dialect, std::string_view alias = {},
                            std::string_view files_under = {});

// Whether `location` names a place by a URI scheme (`s3://…`) rather than a path.
bool is_uri(std::string_view location);

}  // namespace tarvix::sql
