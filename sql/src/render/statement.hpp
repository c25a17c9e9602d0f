#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/model.hpp"
#include "core/src/project.hpp"
#include "core/src/project_index.hpp"
#include "core/src/read_error.hpp"
#include "dialect.hpp"
#include "plan/json_text.hpp"
#include "plan/query.hpp"
#include "query_error.hpp"

namespace tarvix::sql {

// The table expression of `model` in FROM and LEFT JOIN: a table function over a file location
// where the dialect reads files that way, otherwise the (schema-qualified) relation, aliased to
// the table name when the relation is named differently.
std::string render_relation(const Model& model, Dialect dialect);

// Plans `query` and writes one SELECT statement for the dialect, or the first QueryError.
std::expected<std::string, QueryError> generate_sql(const Project& project, const Query& query,
                                                    Dialect dialect);

// The same, with the project's index built beforehand (a warm project builds it once per
// state); `index` must be that of `project`.
std::expected<std::string, QueryError> generate_sql(const Project& project, const ProjectIndex& index,
                                                    const Query& query, Dialect dialect);

// Every way the text entry can fail: the query text is not strict JSON, the JSON is not a
// Query, or planning and rendering refuse it.
using GenerateFailure = std::variant<JsonSyntaxError, ReadError, QueryError>;

// generate_sql for a query given as JSON text: strict reading, then the Query, then the SQL.
std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   std::string_view query_json,
                                                                   Dialect dialect);

// generate_sql_from_json with the project's index built beforehand.
std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   const ProjectIndex& index,
                                                                   std::string_view query_json,
                                                                   Dialect dialect);

}  // namespace tarvix::sql
