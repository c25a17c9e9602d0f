// A table as FROM and LEFT JOIN read it.
#pragma once

#include <string>
#include <string_view>

#include "core/src/model/model.hpp"
#include "sql/src/dialect.hpp"

namespace tarvix::sql {

// The table expression of `model` in FROM and LEFT JOIN: a table function over a file location
// where the dialect reads files that way, otherwise the (schema-qualified) relation, aliased to
// the table name when the relation is named differently; with `alias`, aliased to that.
std::string render_relation(const Model& model, Dialect dialect, std::string_view alias = {});

}  // namespace tarvix::sql
